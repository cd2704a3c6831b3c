// Popup menus, the string copies of the shell's command strings, and message boxes through the
// prompts interface.
#include "winshell.h"

#include "prompts/prompts.h"

#include <cstdint>

// mark is set by CreatePopupMenu and zeroed by DestroyMenu; items keep the menu's display order.
struct HMENU__ {
    uint64_t mark;
    std::vector<WinshellMenuItem> items;
};

namespace
{

const uint64_t kMenuMark = 0x554E454D50555050ull; // "PPUPMENU"

// Each menu entry point checks its handle here first. A null or unmarked handle fails with
// ERROR_INVALID_HANDLE.
bool valid(HMENU menu)
{
    return menu != nullptr && menu->mark == kMenuMark;
}

// Copies at most max_length - 1 characters and ends dst with a zero, so "hello" with max_length 3
// gives "he". A null src gives an empty string, and a null dst or a max_length of 0 or less writes
// nothing.
template <typename Char> Char *copy_bounded(Char *dst, const Char *src, int max_length)
{
    if (dst == nullptr || max_length <= 0) {
        return dst;
    }
    int i = 0;
    if (src != nullptr) {
        for (; i < max_length - 1 && src[i] != 0; ++i) {
            dst[i] = src[i];
        }
    }
    dst[i] = 0;
    return dst;
}

} // namespace

HMENU CreatePopupMenu()
{
    auto *menu = new HMENU__;
    menu->mark = kMenuMark;
    return menu;
}

BOOL DestroyMenu(HMENU hMenu)
{
    if (!valid(hMenu)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    hMenu->mark = 0;
    delete hMenu;
    return TRUE;
}

BOOL InsertMenuA(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem)
{
    if (!valid(hMenu)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only inserts by position of a plain string or a separator are accepted. Inserting by command
    // or setting any other flag bit fails with ERROR_NOT_SUPPORTED.
    const UINT kind = uFlags & ~MF_BYPOSITION;
    if ((uFlags & MF_BYPOSITION) == 0 || (kind != MF_STRING && kind != MF_SEPARATOR)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    WinshellMenuItem item;
    item.flags = kind;
    item.id = uIDNewItem;
    // A separator keeps empty text even when a string is passed.
    if (kind == MF_STRING && lpNewItem != nullptr) {
        item.text = lpNewItem;
    }
    // A position past the end, including 0xFFFFFFFF, appends.
    const size_t at = uPosition < hMenu->items.size() ? uPosition : hMenu->items.size();
    hMenu->items.insert(hMenu->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    return TRUE;
}

int GetMenuItemCount(HMENU hMenu)
{
    if (!valid(hMenu)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return static_cast<int>(hMenu->items.size());
}

std::vector<WinshellMenuItem> winshell_menu_items(HMENU hMenu)
{
    // Returns a copy, so later inserts leave the caller's list unchanged. A bad handle gives an
    // empty list.
    return valid(hMenu) ? hMenu->items : std::vector<WinshellMenuItem>();
}

LPSTR lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength)
{
    return copy_bounded(lpString1, lpString2, iMaxLength);
}

LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength)
{
    return copy_bounded(lpString1, lpString2, iMaxLength);
}

// A null text or caption becomes an empty string. The owner window and style are ignored, so every
// box is an information box with only an OK button.
int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
    // With no handler installed the prompts interface answers the OK button set with OK.
    return prompts_message_box(PROMPT_KIND_INFO, lpCaption != nullptr ? lpCaption : "",
                               lpText != nullptr ? lpText : "", PROMPT_BUTTONS_OK);
}
