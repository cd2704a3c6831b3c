// The files of a run, held: the folders a run reads from and writes in are opened once, at the
// run's start (the user's own path resolved then, links in it followed once), and held by their
// descriptors from then on. A folder the user chose to process is walked through folder
// descriptors without following links; each file is later opened relative to its held parent
// without following a link and read only when it is the one the run saw; outputs are created
// relative to a held folder, one folder at a time, never through a link. A link planted, or a file
// or folder swapped, during the run (at any level: in the folder, or above it while the run waits
// at a question) is therefore never followed.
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
#include <memory>
#include <string>
#include <utility>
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
    // Duplicate: a descriptor of its own for the same folder (closed when it is not open).
    HeldFolder Duplicate() const;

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

// SplitPath: the folder of a path and the last name in it, as the system reads the path (trailing
// slashes aside): "." for a name alone, "/" for a name in the root, ("/", ".") for the root itself.
// Nothing is cleaned as text: "link/.." is what the system makes of it.
std::pair<QString, QString> SplitPath(const QString &path);
// WithoutTrailingSlashes: the path without the slashes at its end ("/" stays).
QString WithoutTrailingSlashes(const QString &path);

// ---- Folders held from a run's start -----------------------------------------------------------

// HeldPath: a folder the user named by its path, resolved once: the deepest folder of the path
// that existed then, opened as the path leads (the user's own path: links in it followed, once) and
// held, and the names below it that did not exist yet, outermost first. Those are made later, at
// the first output, one at a time relative to the held folder and never through a link (MakeHeld).
// Copies share the held descriptor.
struct HeldPath {
    QString path;
    QString basePath;                       // the path of base
    std::shared_ptr<const HeldFolder> base; // null: not even the root could be opened
    std::vector<QByteArray> missing;
    int error = 0; // why base is null (errno)

    // The folder itself existed when it was held: base is it.
    bool Exists() const { return base != nullptr && base->IsOpen() && missing.empty(); }
};

// HoldPath holds the folder path names (a relative path from the current folder).
HeldPath HoldPath(const QString &folder);

// MakeHeld: a descriptor (O_PATH) of the held path's folder itself: base's, or the missing folders
// made and opened one at a time below it without following a link. Not open on failure, with
// *error set (errno); the path of the one that failed in *linked (when given) when it is a symbolic
// link (ELOOP), in *notFolder (when given) when something else than a folder stands there
// (ENOTDIR).
HeldFolder MakeHeld(const HeldPath &held, int *error, QString *linked = nullptr,
                    QString *notFolder = nullptr);

// ---- The walk ----------------------------------------------------------------------------------

// Why a walk left an entry out.
enum class LeftOutReason {
    LinkInside,    // a symbolic link to something the walk carries: not followed (what it leads to
                   // is processed under its own name)
    LinkToLeftOut, // a symbolic link to something inside the folder that the walk leaves out (a
                   // hidden name, or what is not a regular file or folder)
    LinkOutside,   // a symbolic link to something outside the folder
    BrokenLink,    // a symbolic link to nothing
    NotRegular,    // a FIFO, socket or device
    NotUtf8,       // a name that is not UTF-8 (a folder with all below it)
    Unreadable,    // a folder that cannot be opened or listed
    TooDeep,       // a folder deeper below the walked one than a walk goes (with all below it)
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
    dev_t device = 0; // the entry's device, inode and change time when the walk saw it
    ino_t inode = 0;
    struct timespec changed {
    };
};

// What WalkFolder found.
struct FolderWalk {
    QString path;
    HeldFolder root;                  // the walked folder, held from the walk on (when it opened)
    std::vector<WalkedEntry> folders; // the folders below it, each after the folder it is in
    std::vector<WalkedEntry> files;   // the regular files, in walk order
    std::vector<LeftOut> leftOut;     // in walk order
};

// WalkFolderAt walks the folder held by root (opened O_RDONLY | O_DIRECTORY; path: how it is
// shown): what is below it is opened through descriptors with O_NOFOLLOW and looked at with
// fstatat and AT_SYMLINK_NOFOLLOW, each folder listed with readdir; depth first, each folder's
// entries by name (case-sensitive) with folders first, hidden entries (names starting with ".")
// left out silently. Symbolic links are never followed; they, FIFOs, sockets, devices, names that
// are not UTF-8 and folders that cannot be listed (the walked one too: root not open) are left
// out, each as a LeftOut; a link is told apart by what it leads to (something the walk carries,
// something inside that it leaves out, something outside, nothing). A folder reached twice (a
// bind mount of a folder above it) is entered once; a folder more than WalkDepthLimit() levels
// below the walked one is left out (TooDeep).
FolderWalk WalkFolderAt(HeldFolder root, const QString &path);
int WalkDepthLimit();
// WalkFolder: WalkFolderAt of the folder opened by its path (links in it followed).
FolderWalk WalkFolder(const QString &folder);

// StatOf: the walked entry's identity as a stat (device, inode and change time; the rest zero), as
// the reader's expected file takes it.
struct stat StatOf(const WalkedEntry &entry);

// WayTo: the indices in walk.folders of the folders on the way to the walk's file number index,
// outermost first.
std::vector<size_t> WayTo(const FolderWalk &walk, size_t index);

// How reading a held input ended.
enum class HeldRead {
    Read,
    Changed, // not the file the run found (swapped, a link now, gone, or a folder on its way is): not read
    Failed   // the file cannot be read (too large, unreadable)
};

// ReadHeld reads the file name in the held folder folderFd, of at most maxSize bytes, into out,
// only when it is the file expected (device, inode and change time; else Changed, nothing read). A link at
// the name is followed only when follow says so (a file the user named by its path); otherwise it is Changed
// too.
HeldRead ReadHeld(int folderFd, const QByteArray &name, bool follow, const struct stat &expected,
                  size_t maxSize, QByteArray &out);

// ReadWalkedFile reads the walk's file number index, of at most maxSize bytes, into out: each
// folder on its way is opened relative to the one before it (from the held folder) without
// following a link, and each of them must be the one the walk saw (device and inode), and the file
// too, unchanged since (its change time), else Changed and nothing is read.
HeldRead ReadWalkedFile(const FolderWalk &walk, size_t index, size_t maxSize, QByteArray &out);

// WalkedFolderOf: a descriptor (O_PATH) of the folder the walk's file number index is in, opened
// as ReadWalkedFile opens it; not open when a folder on the way is not the one the walk saw.
HeldFolder WalkedFolderOf(const FolderWalk &walk, size_t index);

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
    // A folder on the way where something else than a folder stands (its path): nothing is written.
    QString notFolder;
    int error = 0; // why the folder could not be made or opened, or the file not written (errno)
};

// LookAt says what stands at name in the folder folderFd; *existing (when given) gets its stat.
// input (when given) is the stat of the input the output is made from.
OutputSlot LookAt(int folderFd, const QByteArray &name, const struct stat *input, struct stat *existing);

// PlaceIn: the place of the output name (shown as path) in the held folder: the folder made when
// it was missing (MakeHeld), the name looked at.
OutputPlace PlaceIn(const HeldPath &folder, const QByteArray &name, const QString &path,
                    const struct stat *input);

// PlaceAtPath: the place of an output the user named by its path: its folder held now (HoldPath)
// and placed in (PlaceIn).
OutputPlace PlaceAtPath(const QString &path, const struct stat *input);

// OutputTree: the output folder of a folder row, the folder named leaf in the held parent, looked
// at when the tree is made (the run's start): held then when it exists, made at the first output
// when it does not (relative to the held parent, without following a link).
class OutputTree
{
  public:
    // What the output folder is when the tree is made.
    enum class State {
        Usable,    // a folder, or nothing yet (made at the first output)
        Linked,    // a symbolic link: nothing is written below it
        NotFolder, // a file or anything else that is not a folder
        Failed     // it or its parent cannot be opened (error)
    };

    OutputTree() = default;
    // folder: the output folder's path as the program shows it.
    OutputTree(const HeldPath &parent, const QByteArray &leaf, const QString &folder);

    State GetState() const { return state; }
    int Error() const { return error; }

    // Place: the place of the output named name in the folders below (outermost first) of the
    // output folder; path is how it is shown. The output folder is made when missing, and each
    // folder below it is made when missing and opened relative to the one before without
    // following a link. A link at any of them is never entered: linkedFolder names it (the output
    // folder's for every later output too).
    OutputPlace Place(const std::vector<QByteArray> &below, const QByteArray &name, const QString &path,
                      const struct stat *input);
    // Look: what stands where Place would put that output, looked at without making anything (Free
    // when a folder on the way is not there yet).
    OutputSlot Look(const std::vector<QByteArray> &below, const QByteArray &name,
                    const struct stat *input) const;

  private:
    HeldPath parent;
    QByteArray leaf;
    QString folder;
    HeldFolder root;
    State state = State::Failed;
    int error = EBADF;
    QString blockedPath; // Linked, NotFolder: the folder that is not one (the output folder, or one above it)
};

// WriteOutput writes bytes as the place's name in its held folder through the one writer,
// kvt_file_writer (a temporary file in that folder renamed over the name), after looking at the name
// again (LookAt, place.slot updated): a link or the input is never written, nor anything below a
// linked folder (false, nothing written); a regular file is replaced only when mayReplace says so,
// else the rename refuses to replace whatever has appeared (EEXIST). A new file gets newMode; a
// replaced one keeps its permission bits (0777 only) when it is the process's own (its owner is
// the effective user), and gets newMode when it is another user's, so that nobody's mode is taken
// on; set-user-ID, set-group-ID and sticky bits are never given. False with place.error set when
// the write fails.
bool WriteOutput(OutputPlace &place, const QByteArray &bytes, bool mayReplace, const struct stat *input,
                 mode_t newMode);

#endif
