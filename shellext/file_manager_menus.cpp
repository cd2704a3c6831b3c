#include "file_manager_menus.h"

#include "shellext_ids.h"

#include "base/kvt_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The header of each kind of file written: its first line, then the mark (a comment line in the
// scripts), and for desktop entries their type. A file is ours only when it begins with exactly the
// header of its kind; a file that merely mentions the mark is the user's.
#define VL_MARK "X-Velumark-Shell-Extension=true"
const char kKdeHeader[] = "[Desktop Entry]\n" VL_MARK "\nType=Service\n";
const char kLauncherHeader[] = "[Desktop Entry]\n" VL_MARK "\nType=Application\n";
const char kScriptHeader[] = "#!/bin/sh\n# " VL_MARK "\n";
const char kNemoHeader[] = "[Nemo Action]\n" VL_MARK "\n";
// A file of ours is small; anything larger is not ours.
const size_t kMaxEntryFile = 64 * 1024;

// The action identifiers of the desktop entries and the Nemo action files, command by command.
const char *const kActionIds[kCommandCount] = {"velumark-sign", "velumark-verify", "velumark-encrypt",
                                               "velumark-decrypt"};

std::string errorText(int e)
{
    char buf[256];
    return strerror_r(e, buf, sizeof buf);
}

// Whether a desktop entry can name the program: UTF-8 without control characters, and no "%".
// The Exec rules would allow "%%" for a "%", but GLib looks for the program before it undoes that,
// so GNOME would not find it.
bool nameableInDesktopEntry(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F || c == '%') {
            return false;
        }
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (s.size() - i <= extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            (cp >= 0x80 && cp < 0xA0)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// The program as the first field of a desktop entry's Exec value: quoted, with '"', '`', '$' and
// '\' escaped by a backslash (the Exec rules), then every '\' doubled (the escaping of a string
// value, which readers undo first).
std::string desktopExecProgram(const std::string &program)
{
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        value += c;
        if (c == '\\') {
            value += '\\';
        }
    }
    return value;
}

// The program as one word of a POSIX shell: in single quotes, a quote written '\''.
std::string shellWord(const std::string &text)
{
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

// The KDE service menu: a "[Desktop Action]" group per command, each given the file.
std::string kdeServiceMenu(const std::string &exec)
{
    std::string text = std::string(kKdeHeader) + "Name=Velumark\n"
                                                 "MimeType=application/octet-stream;\n"
                                                 "Actions=";
    for (const char *id : kActionIds) {
        text += std::string(id) + ";";
    }
    text += "\n";
    for (UINT i = 0; i < kCommandCount; ++i) {
        text += std::string("\n[Desktop Action ") + kActionIds[i] + "]\n";
        text += std::string("Name=") + kCommandTexts[i] + "\n";
        text += "Exec=" + exec + " " + std::to_string(i + 1) + " %f\n";
    }
    return text;
}

// The launcher opens the program's window. It offers none of the four commands: a launcher has no
// file to give them, and the program answers an action without a file with its usage box.
std::string launcherEntry(const std::string &exec)
{
    return std::string(kLauncherHeader) + "Name=Velumark\nExec=" + exec +
           "\n"
           "Terminal=false\n"
           "Categories=Utility;\n";
}

// GNOME Files runs a script with the selected files' names (relative to the folder shown, which is
// the working directory) as arguments; the program gets the first, made absolute, since it
// changes its own working directory.
std::string nautilusScript(const std::string &program, UINT command)
{
    return std::string(kScriptHeader) + "# " + kCommandTexts[command - 1] +
           ": starts Velumark with the first selected file.\n"
           "[ \"$#\" -gt 0 ] || exit 0\n"
           "case \"$1\" in\n"
           "/*) file=$1 ;;\n"
           "*) file=$PWD/$1 ;;\n"
           "esac\n"
           "exec " +
           shellWord(program) + " " + std::to_string(command) + " \"$file\"\n";
}

// Nemo puts the selected file's path for %F (its %f is the file's display name), in single quotes
// with Quote=single, and splits the line into words as a shell would, without running one.
std::string nemoAction(const std::string &exec, UINT command)
{
    return std::string(kNemoHeader) + "Active=true\nName=" + kCommandTexts[command - 1] + "\nExec=" + exec +
           " " + std::to_string(command) +
           " %F\n"
           "Selection=s\n"
           "Extensions=any;\n"
           "Quote=single\n";
}

enum class FileState { Missing, Ours, Foreign };

// Whether path holds a file of ours: a regular file (not a link) that begins with header. errorOut
// gets the errno when the state cannot be told.
FileState fileState(const std::string &path, const std::string &header, int &errorOut)
{
    errorOut = 0;
    std::string text;
    kvt_read_options noLink;
    noLink.no_follow = true;
    const kvt_read_result read = kvt_file_read(path, kMaxEntryFile, text, noLink);
    if (read.status == kvt_read_status::open_failed && read.error == ELOOP) {
        return FileState::Foreign; // a link of the user's
    }
    if (read.status == kvt_read_status::missing || read.status == kvt_read_status::open_failed) {
        if (read.error == ENOENT) {
            return FileState::Missing;
        }
        errorOut = read.error;
        return FileState::Foreign;
    }
    return text.compare(0, header.size(), header) == 0 ? FileState::Ours : FileState::Foreign;
}

// mkdir -p; the data folder itself is made private (0700), as the XDG base directory rules ask.
int makeFolders(const std::string &dir, const std::string &dataHome)
{
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        const mode_t mode = path.size() <= dataHome.size() ? 0700 : 0755;
        if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        return errno;
    }
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Writes the file through a temporary file beside it: a file of ours is replaced by a rename; a
// missing one is created by a rename that refuses to replace (EEXIST when a file appeared).
int writeEntry(const std::string &path, const std::string &content, mode_t mode, bool replace)
{
    kvt_file_writer writer;
    const bool written = writer.open(path, mode) && writer.write(content.data(), content.size()) &&
                         (replace ? writer.commit() : writer.commit_new());
    return written ? 0 : writer.error();
}

} // namespace

FileManagerMenus::FileManagerMenus(std::string dataHome, std::string program)
    : m_dataHome(std::move(dataHome)), m_program(std::move(program))
{
}

std::vector<FileManagerMenus::Entry> FileManagerMenus::entries() const
{
    const std::string exec = desktopExecProgram(m_program);
    std::vector<Entry> list;
    list.push_back(
        {m_dataHome + "/kio/servicemenus/velumark.desktop", kKdeHeader, kdeServiceMenu(exec), 0755});
    list.push_back(
        {m_dataHome + "/applications/velumark.desktop", kLauncherHeader, launcherEntry(exec), 0644});
    for (UINT command = 1; command <= kCommandCount; ++command) {
        list.push_back({m_dataHome + "/nautilus/scripts/" + kCommandTexts[command - 1], kScriptHeader,
                        nautilusScript(m_program, command), 0755});
    }
    for (UINT command = 1; command <= kCommandCount; ++command) {
        list.push_back({m_dataHome + "/nemo/actions/" + kActionIds[command - 1] + ".nemo_action", kNemoHeader,
                        nemoAction(exec, command), 0644});
    }
    return list;
}

std::string FileManagerMenus::obstacle(HRESULT &code) const
{
    code = E_INVALIDARG;
    if (m_dataHome.empty() || m_dataHome[0] != '/') {
        return "There is no XDG data folder (neither XDG_DATA_HOME nor HOME is set): the context-menu "
               "entries of the file managers cannot be installed.";
    }
    if (!nameableInDesktopEntry(m_program)) {
        return "The path of Velumark '" + m_program +
               "' holds a '%', a control character or text that is not UTF-8, which desktop entries "
               "cannot name: the context-menu entries are not installed.";
    }
    code = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    for (const Entry &entry : entries()) {
        int e = 0;
        if (fileState(entry.path, entry.header, e) == FileState::Foreign) {
            return "The file '" + entry.path + "' is not one of Velumark's context-menu entries" +
                   (e != 0 ? " (" + errorText(e) + ")" : std::string()) +
                   ": it is left as it is and the context-menu entries are not installed.";
        }
    }
    code = S_OK;
    return std::string();
}

std::string FileManagerMenus::install() const
{
    for (const Entry &entry : entries()) {
        const std::string folder = entry.path.substr(0, entry.path.rfind('/'));
        int e = makeFolders(folder, m_dataHome);
        if (e != 0) {
            return "The folder '" + folder + "' cannot be made: " + errorText(e) + ".";
        }
        const FileState state = fileState(entry.path, entry.header, e);
        if (state == FileState::Foreign) {
            return "The file '" + entry.path +
                   "' is not one of Velumark's context-menu entries: it is left as it is.";
        }
        e = writeEntry(entry.path, entry.content, entry.mode, state == FileState::Ours);
        if (e == EEXIST) {
            return "The file '" + entry.path + "' appeared while it was written: it is left as it is.";
        }
        if (e != 0) {
            return "The file '" + entry.path + "' cannot be written: " + errorText(e) + ".";
        }
    }
    return std::string();
}

std::string FileManagerMenus::remove(std::vector<std::string> &leftAlone) const
{
    leftAlone.clear();
    std::string failure;
    for (const Entry &entry : entries()) {
        int e = 0;
        switch (fileState(entry.path, entry.header, e)) {
        case FileState::Missing:
            break;
        case FileState::Foreign:
            leftAlone.push_back(entry.path);
            break;
        case FileState::Ours:
            if (unlink(entry.path.c_str()) != 0 && errno != ENOENT && failure.empty()) {
                failure = "The file '" + entry.path + "' cannot be removed: " + errorText(errno) + ".";
            }
            break;
        }
    }
    return failure;
}
