/*
 * Opens the installation key, reads "AppPath" into a fixed buffer of kAppPathBufferSize bytes and
 * sorts each outcome into an AppPathState with the system error code and a sentence saying why. A
 * missing key or value is reported as plain absence. Other registry errors go through
 * registryFailure, which adds the registry's problem text. Only a zero-terminated text value with
 * no inner zero byte comes back as found, its folder without the terminator.
 */
#include "app_path.h"

#include <utility>

namespace
{

const std::string kValueText = "'" VL_APP_PATH_VALUE "'";

AppPath failed(AppPathState state, DWORD error, std::string why)
{
    AppPath result;
    result.state = state;
    result.error = error;
    result.why = std::move(why);
    return result;
}

// A failure of the registry itself: the store's own words when one of its files is at fault, the
// system error code otherwise.
AppPath registryFailure(AppPathState state, DWORD error, const std::string &what)
{
    AppPath result = failed(state, error, what);
    result.problem = winshell_registry_problem();
    // With an error of 5 and no problem text, the message ends in " (system error 5)"; with
    // problem text, that text follows a colon instead.
    result.why +=
        result.problem.empty() ? " (system error " + std::to_string(error) + ")" : ": " + result.problem;
    return result;
}

} // namespace

AppPath read_app_path()
{
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, VL_INSTALL_KEY, 0, KEY_QUERY_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        const auto error = static_cast<DWORD>(opened);
        // A key that does not exist is an absence, not a registry fault, so no problem text is
        // looked up for it.
        return error == ERROR_FILE_NOT_FOUND
                   ? failed(AppPathState::no_key, error, "there is no key '" VL_INSTALL_KEY "'")
                   : registryFailure(AppPathState::no_key, error,
                                     "the key '" VL_INSTALL_KEY "' cannot be opened");
    }
    char buffer[kAppPathBufferSize];
    DWORD type = REG_NONE;
    DWORD size = sizeof buffer;
    const auto read = static_cast<DWORD>(
        RegQueryValueExA(key, VL_APP_PATH_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size));
    // Every check after the query reads only buffer, size and type, so the key can be closed
    // before them.
    RegCloseKey(key);
    if (read == ERROR_FILE_NOT_FOUND) {
        return failed(AppPathState::missing, read, kValueText + " is not set");
    }
    // The query gives ERROR_MORE_DATA when the value with its zero needs more than 1024 bytes, so
    // it is reported as too long and not as unreadable.
    if (read == ERROR_MORE_DATA) {
        return failed(AppPathState::unusable, read,
                      kValueText + " is longer than " + std::to_string(kAppPathBufferSize - 1) + " bytes");
    }
    if (read != ERROR_SUCCESS) {
        return registryFailure(AppPathState::unusable, read, kValueText + " cannot be read");
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return failed(AppPathState::unusable, ERROR_INVALID_DATA, kValueText + " is not a text");
    }
    // An empty folder would make the program a path relative to wherever the file manager runs.
    if (size == 0 || (size == 1 && buffer[0] == '\0')) {
        return failed(AppPathState::missing, ERROR_INVALID_DATA, kValueText + " is empty");
    }
    // The registry does not ensure that stored text ends in a zero; size counts the zero when
    // there is one. For example, "C:\V" stored with its zero gives size 5 and a folder of 4 bytes.
    if (buffer[size - 1] != '\0') {
        return failed(AppPathState::unusable, ERROR_INVALID_DATA,
                      kValueText + " is not terminated by a zero byte");
    }
    const std::string folder(buffer, size - 1);
    if (folder.find('\0') != std::string::npos) {
        return failed(AppPathState::unusable, ERROR_INVALID_DATA,
                      kValueText + " holds a zero byte before its end");
    }
    AppPath result;
    result.state = AppPathState::found;
    result.folder = folder;
    return result;
}
