// The user's folders: the profile (home) folder and the XDG data folder.
#include "winshell.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

std::string winshell_profile_folder()
{
    // An empty HOME counts as unset, and the password database is tried next.
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    // Fixed 16384-byte scratch for getpwuid_r's strings. A record that does not fit makes the call
    // fail, and an empty string is returned.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return std::string();
}

std::string winshell_data_home()
{
    const char *data_home = std::getenv("XDG_DATA_HOME");
    // Only an absolute value is taken. An empty or relative value falls back to the profile plus
    // /.local/share, and with no profile the result is empty.
    if (data_home != nullptr && data_home[0] == '/') {
        return data_home;
    }
    const std::string profile = winshell_profile_folder();
    return profile.empty() ? std::string() : profile + "/.local/share";
}
