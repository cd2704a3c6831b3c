// The installation value "AppPath": the folder of the desktop program, which the registration tool
// writes, the file managers' entries name and the context menu starts the program from. All of
// them read it through read_app_path, so that a folder the tool stores is one the menu can use.
#ifndef SHELLEXT_APP_PATH_H
#define SHELLEXT_APP_PATH_H

#include "winshell/winshell.h"

#include <string>

// The installation key below HKEY_LOCAL_MACHINE, its value, and the program's file name in the
// folder the value names.
#define VL_INSTALL_KEY "Software\\Wow6432Node\\Orvane-Soft\\Velumark"
#define VL_APP_PATH_VALUE "AppPath"
#define VL_PROGRAM_NAME "velumark"

// The menu reads "AppPath" into this many bytes, its terminating zero included: a folder of at most
// 1023 bytes.
inline constexpr DWORD kAppPathBufferSize = 1024;

enum class AppPathState {
    found,    // folder holds the value
    no_key,   // the installation key cannot be opened
    missing,  // the key holds no "AppPath", or an empty one
    unusable, // it cannot be read, is not a text (REG_SZ or REG_EXPAND_SZ, used unexpanded), is not
              // terminated by a zero byte, holds one before its end, or does not fit the buffer
};

struct AppPath {
    AppPathState state = AppPathState::no_key;
    std::string folder;
    DWORD error = ERROR_SUCCESS; // the system error code of what is wrong (ERROR_SUCCESS when found)
    std::string why;             // what is wrong, for a person
    std::string problem;         // the registry file at fault and how, when one is ("" otherwise)
};

// read_app_path opens the installation key and reads "AppPath" under the one rule above.
AppPath read_app_path();

#endif
