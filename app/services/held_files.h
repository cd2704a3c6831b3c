// The files of a folder run, held: the folder the user chose is walked through folder descriptors
// without following links; each file is later opened relative to its held parent without following
// a link and read only when it is the one the walk saw; outputs are created relative to a held
// output folder, one folder at a time, never through a link. A link planted, or a file or folder
// swapped, during the run is therefore never followed. Links above a held folder (the user's own
// path, such as a linked home) are followed once, when the folder is first opened.
//
// Nothing here shows anything or words a report line (services/app_utils.h does: LeftOutLine,
// OutputRefusal); the functions touch no widget and run on any thread, each object on one thread
// at a time. Paths are QStrings as the program shows them; names are the bytes the system gives.
#ifndef VELUMARK_SERVICES_HELD_FILES_H
#define VELUMARK_SERVICES_HELD_FILES_H

#include "base/kvt_file.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// HeldFolder owns a folder's descriptor (or none) and closes it when it dies.
class HeldFolder
{
  public:
    HeldFolder() = default;
    explicit HeldFolder(int descriptor) : fd(descriptor) {}
    ~HeldFolder() { Close(); }
    HeldFolder(HeldFolder &&other) noexcept;
    HeldFolder &operator=(HeldFolder &&other) noexcept;
    HeldFolder(const HeldFolder &) = delete;
    HeldFolder &operator=(const HeldFolder &) = delete;

    int Fd() const { return fd; }
    bool IsOpen() const { return fd >= 0; }

  private:
    void Close() noexcept;
    int fd = -1;
};

// ReadInto is kvt_file_read into a QByteArray: the bytes are read straight into it, with no copy.
kvt_read_result ReadInto(const std::string &path, size_t maxSize, QByteArray &out,
                         const kvt_read_options &options = {});

// EscapedName: a name's bytes as text: valid UTF-8 as it is, each byte outside it as "\xFF"
// (upper-case hex), so that a name the system cannot show as text can still be named; *valid
// (when given) says whether the bytes were UTF-8 throughout.
QString EscapedName(const QByteArray &name, bool *valid = nullptr);

// ---- The walk ----------------------------------------------------------------------------------

// Why a walk left an entry out.
enum class LeftOutReason {
    LinkInside,  // a symbolic link to something inside the folder: not followed (what it leads to
                 // is walked under its own name)
    LinkOutside, // a symbolic link to something outside the folder
    BrokenLink,  // a symbolic link to nothing
    NotRegular,  // a FIFO, socket or device
    NotUtf8,     // a name that is not UTF-8 (a folder with all below it)
    Unreadable,  // a folder that cannot be opened or listed
};

// An entry a walk left out: its path (EscapedName of a name that is not UTF-8) and, for a link,
// the canonical path of what it leads to.
struct LeftOut {
    QString path;
    LeftOutReason reason = LeftOutReason::NotRegular;
    QString target;
};

// A folder or regular file a walk carries, as the walk saw it.
struct WalkedEntry {
    int folder = -1;  // the index in FolderWalk::folders of the folder it is in; -1: the walked folder
    QByteArray name;  // its name there
    QString path;     // the walked folder's path, "/" and the names below it
    dev_t device = 0; // the entry's device and inode when the walk saw it
    ino_t inode = 0;
};

// What WalkFolder found.
struct FolderWalk {
    QString path;
    HeldFolder root;                  // the walked folder, held from the walk on (when it opened)
    std::vector<WalkedEntry> folders; // the folders below it, each after the folder it is in
    std::vector<WalkedEntry> files;   // the regular files, in walk order
    std::vector<LeftOut> leftOut;     // in walk order
};

// WalkFolder walks the folder (opened as its path leads; what is below it through descriptors with
// O_NOFOLLOW and fstatat with AT_SYMLINK_NOFOLLOW, each folder listed with readdir): depth first,
// each folder's entries by name (case-sensitive) with folders first, hidden entries (names starting
// with ".") left out silently. Symbolic links are never followed; they, FIFOs, sockets, devices,
// names that are not UTF-8 and folders that cannot be listed (the walked one too) are left out, each
// as a LeftOut. A
// folder reached twice (a bind mount of a folder above it) is entered once.
FolderWalk WalkFolder(const QString &folder);

// WayTo: the indices in walk.folders of the folders on the way to the walk's file number index,
// outermost first.
std::vector<size_t> WayTo(const FolderWalk &walk, size_t index);

// How reading a held input ended.
enum class HeldRead {
    Read,
    Changed, // not the file the run found (swapped, a link now, gone, or a folder on its way is): not read
    Failed   // the file cannot be read (too large, unreadable)
};

// ReadWalkedFile reads the walk's file number index, of at most maxSize bytes, into out: each
// folder on its way is opened relative to the one before it (from the held folder) without
// following a link, and each of them and the file must be the one the walk saw (device and inode),
// else Changed and nothing is read.
HeldRead ReadWalkedFile(const FolderWalk &walk, size_t index, size_t maxSize, QByteArray &out);

// ReadFileAs reads the file the user named by path (links in it followed), of at most maxSize
// bytes, only when it is still found, the file whose stat the run took at its start; else Changed.
HeldRead ReadFileAs(const QString &path, const struct stat &found, size_t maxSize, QByteArray &out);

// ---- Outputs -----------------------------------------------------------------------------------

// What stands where an output is to be written, looked at without following a link.
enum class OutputSlot {
    Free,  // nothing
    File,  // a regular file: replaced only with the user's consent
    Input, // the input the output is made from (its device and inode): never written
    Link,  // a symbolic link: never written through nor replaced
    Other  // a folder, FIFO, socket or device: not replaced
};

// Where an output goes: the held folder it is written in, its name there, and what stands there.
struct OutputPlace {
    HeldFolder folder;
    QByteArray name;
    QString path; // the output's path as the program shows it
    OutputSlot slot = OutputSlot::Free;
    struct stat existing {
    }; // what stands at the name (slot File, Input, Other)
    // A folder on the way that is a symbolic link (its path): nothing is written below it.
    QString linkedFolder;
    int error = 0; // why the folder could not be made or opened, or the file not written (errno)
};

// LookAt says what stands at name in the folder folderFd; *existing (when given) gets its stat.
// input (when given) is the stat of the input the output is made from.
OutputSlot LookAt(int folderFd, const QByteArray &name, const struct stat *input, struct stat *existing);

// PlaceAtPath: the place of an output the user named by its path: its folder made when missing
// (with the folders above it) and opened as the path leads (links followed: the user's own path),
// the output's name looked at.
OutputPlace PlaceAtPath(const QString &path, const struct stat *input);

// OutputTree: the output folder of a folder row, held from the first output placed below it.
class OutputTree
{
  public:
    OutputTree() = default;
    explicit OutputTree(const QString &folder);

    // Place: the place of the output named name in the folders below (outermost first) of the
    // output folder, whose path is path. On the first call the output folder is made when missing
    // and opened relative to its parent (opened as the path leads) without following a link, and
    // is then held for the tree's life; each folder below it is made when missing and opened
    // relative to the one before without following a link. A link at any of them is never entered:
    // linkedFolder names it (the output folder's for every later output too).
    OutputPlace Place(const std::vector<QByteArray> &below, const QByteArray &name, const QString &path,
                      const struct stat *input);

  private:
    QString folder;
    HeldFolder root;
    bool opened = false; // the first Place has tried to open the output folder
    bool linked = false; // the output folder is a symbolic link
    int error = 0;       // why the output folder could not be made or opened
};

// WriteOutput writes bytes as the place's name in its held folder through the one writer,
// kvt_file_writer (a temporary file in that folder renamed over the name), after looking at the name
// again (LookAt, place.slot updated): a link or the input is never written, nor anything below a
// linked folder (false, nothing written); a regular file is replaced, keeping its permission bits,
// only when mayReplace says so, else the rename refuses to replace whatever has appeared (EEXIST).
// A new file gets newMode. False with place.error set when the write fails.
bool WriteOutput(OutputPlace &place, const QByteArray &bytes, bool mayReplace, const struct stat *input,
                 mode_t newMode);

#endif
