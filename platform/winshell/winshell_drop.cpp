// Global memory, storage media and CF_HDROP drop lists, and a data object that carries one.
//
// A block of global memory is one allocation: a header (a mark, the size, the lock count) followed
// by the caller's bytes. GlobalLock hands out the bytes; DragQueryFileA finds the header in front of
// them again, so that it never reads past the block whatever the drop list says.
#include "winshell.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// Header placed in front of each global block. mark is set while the block is live, size is the
// caller's byte count without the header, and locks counts GlobalLock calls not yet undone.
struct HGLOBAL__ {
    uint64_t mark;
    size_t size;
    LONG locks;
};

namespace
{

// Set by GlobalAlloc and zeroed by GlobalFree; each entry point compares the header against it
// before using the header.
const uint64_t kBlockMark = 0x4B4F4C424C424C47ull; // "GLBLBLOK"
// The caller's bytes follow the header, aligned for any type.
const size_t kHeaderSize = (sizeof(HGLOBAL__) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                           alignof(std::max_align_t);

// Maps a header to the caller's bytes; block_of_data is its reverse.
unsigned char *data_of(HGLOBAL__ *block)
{
    return reinterpret_cast<unsigned char *>(block) + kHeaderSize;
}

// Steps back kHeaderSize from a pointer that GlobalLock handed out and gives null when no mark is
// there. The step reads memory in front of data, so data must come from GlobalLock.
const HGLOBAL__ *block_of_data(const void *data)
{
    if (data == nullptr) {
        return nullptr;
    }
    const auto *block =
        reinterpret_cast<const HGLOBAL__ *>(static_cast<const unsigned char *>(data) - kHeaderSize);
    return block->mark == kBlockMark ? block : nullptr;
}

// The data object that plays the file manager's selection.
class DropDataObject final : public IDataObject
{
  public:
    // Copies the paths. With offer_hdrop false, GetData refuses every format.
    DropDataObject(const std::vector<std::string> &paths, bool offer_hdrop)
        : paths_(paths), offer_hdrop_(offer_hdrop)
    {
    }

    HRESULT QueryInterface(REFIID riid, void **ppvObject) override
    {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        // IUnknown and IDataObject both return the same pointer, and each successful query adds a
        // reference that the caller must release.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDataObject)) {
            *ppvObject = static_cast<IDataObject *>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    // The count after the decrement is returned, and the object deletes itself at zero. The
    // private destructor makes Release the only way to end it.
    ULONG Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT GetData(FORMATETC *format, STGMEDIUM *medium) override
    {
        if (format == nullptr || medium == nullptr) {
            return E_INVALIDARG;
        }
        // Only CF_HDROP content with no target device in global memory is served; any other
        // request gets DV_E_FORMATETC.
        if (!offer_hdrop_ || format->cfFormat != CF_HDROP || format->ptd != nullptr ||
            format->dwAspect != DVASPECT_CONTENT || (format->tymed & TYMED_HGLOBAL) == 0) {
            return DV_E_FORMATETC;
        }
        // Example: paths "/a" and "/bc" need 3 + 4 + 1 = 8 bytes after the header, laid out as
        // "/a\0/bc\0\0".
        size_t names = 1; // the list's closing zero
        for (const std::string &p : paths_) {
            names += p.size() + 1;
        }
        // GHND includes GMEM_ZEROINIT, so the list's closing zero and the DROPFILES fields not set
        // below start at zero. The copy loop writes only the names.
        HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + names);
        if (mem == nullptr) {
            return E_OUTOFMEMORY;
        }
        auto *head = static_cast<DROPFILES *>(GlobalLock(mem));
        // The names begin right after the header and are narrow. DragQueryFileA rejects a list
        // with fWide set.
        head->pFiles = sizeof(DROPFILES);
        head->fWide = FALSE;
        char *out = reinterpret_cast<char *>(head) + sizeof(DROPFILES);
        for (const std::string &p : paths_) {
            std::memcpy(out, p.c_str(), p.size() + 1);
            out += p.size() + 1;
        }
        GlobalUnlock(mem);
        // A null pUnkForRelease hands the block to the caller, and ReleaseStgMedium then frees it
        // with GlobalFree.
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = mem;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    // The remaining methods answer E_NOTIMPL, so a consumer gets data only through GetData.
    HRESULT GetDataHere(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC *) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC *, FORMATETC *) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC **) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC *, DWORD, IAdviseSink *, DWORD *) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA **) override { return E_NOTIMPL; }

  private:
    ~DropDataObject() = default;

    // Starts at 1, so the creator holds the first reference and its Release deletes the object.
    std::atomic<ULONG> refs_{1};
    const std::vector<std::string> paths_;
    const bool offer_hdrop_;
};

} // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    // Keeps kHeaderSize + dwBytes from wrapping. For example, a request for SIZE_MAX bytes fails
    // here instead of asking malloc for a tiny block.
    if (dwBytes > SIZE_MAX - kHeaderSize) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *const raw = std::malloc(kHeaderSize + dwBytes);
    if (raw == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Placement new starts the header's lifetime in the malloc'ed memory, and GlobalFree runs the
    // destructor before free.
    auto *block = new (raw) HGLOBAL__;
    block->mark = kBlockMark;
    block->size = dwBytes;
    block->locks = 0;
    // Without GMEM_ZEROINIT, the caller's bytes stay as malloc left them.
    if ((uFlags & GMEM_ZEROINIT) != 0) {
        std::memset(data_of(block), 0, dwBytes);
    }
    return block;
}

LPVOID GlobalLock(HGLOBAL hMem)
{
    if (hMem == nullptr || hMem->mark != kBlockMark) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The count is only tallied. The block never moves, so the pointer stays the same whatever the
    // count, until GlobalFree.
    ++hMem->locks;
    return data_of(hMem);
}

BOOL GlobalUnlock(HGLOBAL hMem)
{
    // Unlocking an unlocked block returns FALSE but sets ERROR_SUCCESS, while a bad handle sets
    // ERROR_INVALID_HANDLE. The last error tells the two cases apart.
    if (hMem == nullptr || hMem->mark != kBlockMark || hMem->locks == 0) {
        SetLastError(hMem == nullptr || hMem->mark != kBlockMark ? ERROR_INVALID_HANDLE : ERROR_SUCCESS);
        return FALSE;
    }
    --hMem->locks;
    // TRUE means some locks remain. FALSE with ERROR_SUCCESS means the count reached zero, so two
    // locks give TRUE, then FALSE.
    if (hMem->locks > 0) {
        return TRUE;
    }
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

HGLOBAL GlobalFree(HGLOBAL hMem)
{
    if (hMem == nullptr) {
        return nullptr;
    }
    // A handle without the mark comes back unchanged to signal failure. Null signals success, also
    // for a null input.
    if (hMem->mark != kBlockMark) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    hMem->mark = 0;
    hMem->~HGLOBAL__();
    std::free(hMem);
    return nullptr;
}

void ReleaseStgMedium(STGMEDIUM *pmedium)
{
    if (pmedium == nullptr) {
        return;
    }
    // When pUnkForRelease is set, its Release is the only cleanup and hGlobal is left alone. The
    // fields are then reset, so a second call does nothing.
    if (pmedium->pUnkForRelease != nullptr) {
        pmedium->pUnkForRelease->Release();
    } else if (pmedium->tymed == TYMED_HGLOBAL) {
        GlobalFree(pmedium->hGlobal);
    }
    pmedium->tymed = TYMED_NULL;
    pmedium->hGlobal = nullptr;
    pmedium->pUnkForRelease = nullptr;
}

// An iFile of 0xFFFFFFFF asks for the number of names. With a null lpszFile it returns the name's
// length without the zero; otherwise it copies at most cch - 1 characters and returns how many it
// copied. A malformed list gives 0.
UINT DragQueryFileA(HDROP hDrop, UINT iFile, LPSTR lpszFile, UINT cch)
{
    const HGLOBAL__ *const block = block_of_data(hDrop);
    if (block == nullptr || block->size < sizeof(DROPFILES)) {
        return 0;
    }
    const auto *const data = reinterpret_cast<const char *>(block) + kHeaderSize;
    DROPFILES head;
    std::memcpy(&head, data, sizeof head);
    // A pFiles equal to block->size passes this check and then fails at p >= end, since no closing
    // zero fits.
    if (head.fWide != FALSE || head.pFiles < sizeof(DROPFILES) || head.pFiles > block->size) {
        return 0;
    }
    // The whole list is checked before any answer: every name ends within the block, and so does the
    // list, with one more zero.
    const char *const first = data + head.pFiles;
    const char *const end = data + block->size;
    std::vector<std::pair<const char *, size_t>> names;
    const char *p = first;
    // Each pass finds one name's zero within [p, end). A name that runs to the end of the block
    // fails the whole call.
    while (p < end && *p != '\0') {
        const void *const nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
        if (nul == nullptr) {
            return 0;
        }
        const size_t len = static_cast<size_t>(static_cast<const char *>(nul) - p);
        names.emplace_back(p, len);
        p += len + 1;
    }
    // The loop must stop on the empty name before end; reaching end means the closing zero is
    // missing. The count limit keeps every answer below 0xFFFFFFFF, the value that asks for the
    // count.
    if (p >= end || names.size() > 0xFFFFFFFEu) {
        return 0;
    }
    if (iFile == 0xFFFFFFFFu) {
        return static_cast<UINT>(names.size());
    }
    // An index past the last name returns 0, the same as an empty name.
    if (iFile >= names.size() || names[iFile].second > 0xFFFFFFFEu) {
        return 0;
    }
    const size_t len = names[iFile].second;
    if (lpszFile == nullptr) {
        return static_cast<UINT>(len);
    }
    // A cch of 0 leaves no room even for the zero, so nothing is written.
    if (cch == 0) {
        return 0;
    }
    // Example: the name "/home/x" (7 characters) with cch 5 copies "/hom" plus the zero and
    // returns 4.
    const size_t copied = len < cch - 1 ? len : cch - 1;
    std::memcpy(lpszFile, names[iFile].first, copied);
    lpszFile[copied] = '\0';
    return static_cast<UINT>(copied);
}

// The object starts with one reference, owned by the caller and given up with Release.
IDataObject *winshell_new_drop_data_object(const std::vector<std::string> &paths, bool offer_hdrop)
{
    return new DropDataObject(paths, offer_hdrop);
}
