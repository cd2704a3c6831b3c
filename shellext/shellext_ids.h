// The identifiers, names and texts of the context-menu extension.
#ifndef SHELLEXT_SHELLEXT_IDS_H
#define SHELLEXT_SHELLEXT_IDS_H

#include "winshell/winshell.h"

// The class SimpleShlExt, its type library SIMPLEEXTLib (version 1.0) and its dual interface
// ISimpleShlExt, with their registry texts (the upper-case form winshell_guid_text gives).
inline constexpr CLSID CLSID_SimpleShlExt = {
    0x5E2121EE, 0x0300, 0x11D4, {0x8D, 0x3B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID LIBID_SIMPLEEXTLib = {
    0x5E2121E1, 0x0300, 0x11D4, {0x8D, 0x3B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr IID IID_ISimpleShlExt = {
    0x5E2121ED, 0x0300, 0x11D4, {0x8D, 0x3B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
#define VL_CLSID_TEXT "{5E2121EE-0300-11D4-8D3B-444553540000}"
#define VL_LIBID_TEXT "{5E2121E1-0300-11D4-8D3B-444553540000}"
#define VL_IID_TEXT "{5E2121ED-0300-11D4-8D3B-444553540000}"

#define VL_PROGID "VelumarkShellExt.SimpleShlExt.1"
#define VL_VERSION_INDEPENDENT_PROGID "VelumarkShellExt.SimpleShlExt"

// The approval value's name and the log tag (the string resource 100 of the platform's module).
#define VL_EXTENSION_NAME "Velumark Shell Extension"

// The key whose values list the approved shell extensions, below HKEY_LOCAL_MACHINE.
#define VL_APPROVED_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved"

// The four commands: menu offsets 1 to 4, which are also the desktop program's action numbers.
// UTF-8, two blanks after the colon.
inline constexpr UINT kCommandCount = 4;
inline constexpr const char *kCommandTexts[kCommandCount] = {
    "Velumark:  Подписать файл",    // 1 sign
    "Velumark:  Проверить подпись", // 2 verify
    "Velumark:  Зашифровать",       // 3 envelope
    "Velumark:  Расшифровать",      // 4 develope
};

#endif
