// FileManagerMenus: the four commands in the context menus of the Linux file managers, as files
// under the user's XDG data folder that registration writes and unregistration removes:
//  - KDE (Dolphin): the service menu kio/servicemenus/velumark.desktop (executable: KDE ignores
//    user service menus that are not);
//  - launchers: the program's own applications/velumark.desktop, which opens its window;
//  - GNOME Files: four executable scripts in nautilus/scripts/, named by the menu texts;
//  - Nemo: four actions nemo/actions/velumark-*.nemo_action.
// Each command starts the desktop program with the action number and the (first) selected file as
// separate arguments. Every file begins with a header of its kind that holds a mark line; a file
// that does not begin with exactly that header is the user's own and is never replaced or removed.
#ifndef SHELLEXT_FILE_MANAGER_MENUS_H
#define SHELLEXT_FILE_MANAGER_MENUS_H

#include "winshell/winshell.h"

#include <string>
#include <sys/types.h>
#include <vector>

class FileManagerMenus
{
  public:
    // dataHome: the XDG data folder; program: the desktop program's path, or its bare name to be
    // found through PATH.
    FileManagerMenus(std::string dataHome, std::string program);

    // obstacle returns "" when install may write every file (each missing or a file of ours), else
    // a message that names what stands in the way, with code E_INVALIDARG (no data folder, a program
    // path that desktop entries cannot name) or HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) (a file that
    // is not ours).
    std::string obstacle(HRESULT &code) const;

    // install writes every file (folders made as needed) and returns "" or a message of what
    // failed. Call obstacle first: a file that appears meanwhile is not replaced.
    std::string install() const;

    // remove deletes every file of ours and returns "" or a message of what failed; leftAlone
    // receives the paths of files by those names that are not ours.
    std::string remove(std::vector<std::string> &leftAlone) const;

  private:
    struct Entry {
        std::string path;
        std::string header; // how the content begins, and how a file of ours is told
        std::string content;
        mode_t mode;
    };
    std::vector<Entry> entries() const;

    std::string m_dataHome;
    std::string m_program;
};

#endif
