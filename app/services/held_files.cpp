#include "held_files.h"

#include "base/kvt_utf8.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{

bool SameFile(const struct stat &st, const WalkedEntry &entry)
{
    return st.st_dev == entry.device && st.st_ino == entry.inode;
}

// The deepest a walk goes below the walked folder.
constexpr int kMostDepth = 256;

// Opens the folder name in parent without following a link (a link fails with ELOOP, whatever it
// leads to), made first when make says so. flags: O_RDONLY to list it, O_PATH to work in it.
int OpenFolderIn(int parent, const char *name, int flags, bool make)
{
    if (make && mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
        return -1;
    }
    const int fd = openat(parent, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {
        };
        errno = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : error;
    }
    return fd;
}

// Descend opens the folders names below from (one at a time, made first when make says so, never
// through a link) and returns the last (O_PATH); not open on failure, with *error set (errno), and
// the path of the folder that failed (from shown, the path of from) in *linked when it is a link
// (ELOOP) or in *notFolder when something else than a folder stands there (ENOTDIR).
HeldFolder Descend(const HeldFolder &from, const std::vector<QByteArray> &names, bool make, QString shown,
                   int *error, QString *linked, QString *notFolder)
{
    HeldFolder current = from.Duplicate();
    if (!current.IsOpen()) {
        *error = errno;
        return current;
    }
    for (const QByteArray &name : names) {
        shown += (shown.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + EscapedName(name);
        HeldFolder next(OpenFolderIn(current.Fd(), name.constData(), O_PATH, make));
        if (!next.IsOpen()) {
            *error = errno;
            QString *named = *error == ELOOP ? linked : *error == ENOTDIR ? notFolder : nullptr;
            if (named != nullptr) {
                *named = shown;
            }
            return HeldFolder();
        }
        current = std::move(next);
    }
    *error = 0;
    return current;
}

// One entry of a folder as its listing gives it.
struct Listed {
    QByteArray name;
    QString shown; // EscapedName
    bool utf8 = true;
    struct stat st {
    };
};

class Walker
{
  public:
    Walker(FolderWalk &result, QString canonicalRoot) : walk(result), root(std::move(canonicalRoot)) {}

    void Enter(int fd, int index, const QString &path)
    {
        std::vector<Listed> entries;
        if (!List(fd, entries)) {
            walk.leftOut.push_back(LeftOut{path, LeftOutReason::Unreadable, QString()});
            return;
        }
        for (const Listed &entry : entries) {
            Visit(fd, index, path + QLatin1Char('/') + entry.shown, entry);
        }
    }

    // Tells the links apart by what they lead to, now that the walk knows what it carries: a link
    // to something inside the folder that the walk leaves out (a hidden name, a FIFO) must not
    // pass for one whose target is processed.
    void ClassifyLinks(const struct stat &rootStat)
    {
        std::set<std::pair<dev_t, ino_t>> carried{{rootStat.st_dev, rootStat.st_ino}};
        for (const std::vector<WalkedEntry> *entries : {&walk.folders, &walk.files}) {
            for (const WalkedEntry &entry : *entries) {
                carried.insert({entry.device, entry.inode});
            }
        }
        for (const PendingLink &link : links) {
            LeftOut &entry = walk.leftOut[link.index];
            if (!link.resolved) {
                entry.reason = LeftOutReason::BrokenLink;
            } else if (carried.count(link.target) != 0) {
                entry.reason = LeftOutReason::LinkInside;
            } else {
                entry.reason =
                    InsideRoot(entry.target) ? LeftOutReason::LinkToLeftOut : LeftOutReason::LinkOutside;
            }
        }
    }

  private:
    // A link met by the walk, classified at its end.
    struct PendingLink {
        size_t index = 0; // in walk.leftOut
        bool resolved = false;
        std::pair<dev_t, ino_t> target;
    };

    // The folder's entries, hidden ones left out, folders first, then by name.
    static bool List(int fd, std::vector<Listed> &entries)
    {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // Closed on every way out (a listing too large for the memory left throws).
        const std::unique_ptr<DIR, int (*)(DIR *)> dir(copy >= 0 ? fdopendir(copy) : nullptr, &closedir);
        if (!dir) {
            if (copy >= 0) {
                close(copy);
            }
            return false;
        }
        bool complete = true;
        for (;;) {
            // readdir says an error only through errno, and the fstatat below may set it.
            errno = 0;
            const dirent *entry = readdir(dir.get());
            if (entry == nullptr) {
                complete = errno == 0;
                break;
            }
            Listed listed;
            listed.name = QByteArray(entry->d_name);
            // An entry gone between the listing and its stat is no longer in the folder.
            if (listed.name.startsWith('.') ||
                fstatat(fd, entry->d_name, &listed.st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            listed.shown = EscapedName(listed.name, &listed.utf8);
            entries.push_back(std::move(listed));
        }
        std::sort(entries.begin(), entries.end(), [](const Listed &a, const Listed &b) {
            const bool aFolder = S_ISDIR(a.st.st_mode);
            if (aFolder != S_ISDIR(b.st.st_mode)) {
                return aFolder;
            }
            return a.shown.compare(b.shown, Qt::CaseSensitive) < 0;
        });
        return complete;
    }

    void Visit(int parent, int index, const QString &path, const Listed &entry)
    {
        if (!entry.utf8) {
            walk.leftOut.push_back(LeftOut{path, LeftOutReason::NotUtf8, QString()});
        } else if (S_ISLNK(entry.st.st_mode)) {
            // Looked at only to be named in the report: nothing is read through it.
            PendingLink link;
            link.index = walk.leftOut.size();
            struct stat target {
            };
            link.resolved = ::stat(QFile::encodeName(path).constData(), &target) == 0;
            link.target = {target.st_dev, target.st_ino};
            links.push_back(link);
            walk.leftOut.push_back(LeftOut{path, LeftOutReason::BrokenLink,
                                           link.resolved ? QFileInfo(path).canonicalFilePath() : QString()});
        } else if (S_ISREG(entry.st.st_mode)) {
            walk.files.push_back(
                WalkedEntry{index, entry.name, path, entry.st.st_dev, entry.st.st_ino, entry.st.st_ctim});
        } else if (S_ISDIR(entry.st.st_mode)) {
            EnterFolder(parent, index, path, entry);
        } else {
            walk.leftOut.push_back(LeftOut{path, LeftOutReason::NotRegular, QString()});
        }
    }

    void EnterFolder(int parent, int index, const QString &path, const Listed &entry)
    {
        if (depth >= kMostDepth) {
            walk.leftOut.push_back(LeftOut{path, LeftOutReason::TooDeep, QString()});
            return;
        }
        const HeldFolder folder(OpenFolderIn(parent, entry.name.constData(), O_RDONLY, false));
        struct stat st {
        };
        if (!folder.IsOpen() || fstat(folder.Fd(), &st) != 0) {
            walk.leftOut.push_back(LeftOut{path, LeftOutReason::Unreadable, QString()});
            return;
        }
        if (!entered.insert({st.st_dev, st.st_ino}).second) {
            return;
        }
        walk.folders.push_back(WalkedEntry{index, entry.name, path, st.st_dev, st.st_ino, st.st_ctim});
        ++depth;
        Enter(folder.Fd(), static_cast<int>(walk.folders.size() - 1), path);
        --depth;
    }

    bool InsideRoot(const QString &path) const
    {
        return !root.isEmpty() && !path.isEmpty() &&
               (path == root ||
                path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/')));
    }

    FolderWalk &walk;
    const QString root; // canonical
    std::set<std::pair<dev_t, ino_t>> entered;
    std::vector<PendingLink> links;
    int depth = 0; // of the folder entered now, below the walked one
};

// The reader's destination as a QByteArray.
class ByteArraySink final : public kvt_read_sink
{
  public:
    explicit ByteArraySink(QByteArray &bytes) : out(bytes) {}
    unsigned char *resize(size_t n) override
    {
        out.resize(static_cast<qsizetype>(n));
        return reinterpret_cast<unsigned char *>(out.data());
    }
    void clear() override { out = QByteArray(); }

  private:
    QByteArray &out;
};

HeldRead ReadOutcome(const kvt_read_result &read)
{
    if (read) {
        return HeldRead::Read;
    }
    const bool changed =
        read.status == kvt_read_status::missing ||
        (read.status == kvt_read_status::open_failed && (read.error == ELOOP || read.error == ESTALE));
    return changed ? HeldRead::Changed : HeldRead::Failed;
}

} // namespace

HeldFolder::HeldFolder(HeldFolder &&other) noexcept : fd(std::exchange(other.fd, -1)) {}

HeldFolder &HeldFolder::operator=(HeldFolder &&other) noexcept
{
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

void HeldFolder::Close() noexcept
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

kvt_read_result ReadInto(const std::string &path, size_t maxSize, QByteArray &out,
                         const kvt_read_options &options)
{
    ByteArraySink sink(out);
    return kvt_file_read(path, maxSize, sink, options);
}

QString EscapedName(const QByteArray &name, bool *valid)
{
    QString shown;
    bool utf8 = true;
    qsizetype run = 0; // where the UTF-8 not yet added starts
    const std::string_view bytes(name.constData(), static_cast<size_t>(name.size()));
    qsizetype at = 0;
    while (at < name.size()) {
        const size_t length = kvt_utf8_sequence(bytes, static_cast<size_t>(at));
        if (length > 0) {
            at += static_cast<qsizetype>(length);
            continue;
        }
        shown += QString::fromUtf8(name.constData() + run, at - run);
        shown += QLatin1String("\\x") + QString::number(static_cast<unsigned char>(name.at(at)), 16)
                                            .toUpper()
                                            .rightJustified(2, QLatin1Char('0'));
        utf8 = false;
        run = ++at;
    }
    shown += QString::fromUtf8(name.constData() + run, at - run);
    if (valid != nullptr) {
        *valid = utf8;
    }
    return shown;
}

QString WithoutTrailingSlashes(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    return trimmed;
}

std::pair<QString, QString> SplitPath(const QString &path)
{
    const QString trimmed = WithoutTrailingSlashes(path);
    if (trimmed == QLatin1String("/")) {
        return {trimmed, QStringLiteral(".")};
    }
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return {QStringLiteral("."), trimmed.isEmpty() ? QStringLiteral(".") : trimmed};
    }
    return {slash == 0 ? QStringLiteral("/") : trimmed.left(slash), trimmed.mid(slash + 1)};
}

HeldFolder HeldFolder::Duplicate() const
{
    return HeldFolder(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

HeldPath HoldPath(const QString &folder)
{
    HeldPath held;
    held.path = folder;
    // Not cleaned as text: "link/.." is what the system makes of it, not what the letters say.
    QString at = folder.isEmpty() ? QStringLiteral(".") : WithoutTrailingSlashes(folder);
    std::vector<QByteArray> missing;
    for (;;) {
        const int fd = ::open(QFile::encodeName(at).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            held.base = std::make_shared<const HeldFolder>(fd);
            held.basePath = at;
            break;
        }
        const int error = errno;
        const auto [parent, name] = SplitPath(at);
        // Only what is not there yet is made later; anything else that stands in the way is an error.
        if (error != ENOENT || name == QLatin1String(".") || name == QLatin1String("..") || parent == at) {
            held.error = error;
            return held;
        }
        missing.push_back(QFile::encodeName(name));
        at = parent;
    }
    held.missing.assign(missing.rbegin(), missing.rend());
    return held;
}

HeldFolder MakeHeld(const HeldPath &held, int *error, QString *linked, QString *notFolder)
{
    if (!held.base || !held.base->IsOpen()) {
        *error = held.error != 0 ? held.error : EBADF;
        return HeldFolder();
    }
    return Descend(*held.base, held.missing, true, held.basePath, error, linked, notFolder);
}

FolderWalk WalkFolderAt(HeldFolder root, const QString &path)
{
    FolderWalk walk;
    walk.path = path;
    walk.root = std::move(root);
    struct stat rootStat {
    };
    if (!walk.root.IsOpen() || fstat(walk.root.Fd(), &rootStat) != 0) {
        walk.leftOut.push_back(LeftOut{path, LeftOutReason::Unreadable, QString()});
        return walk;
    }
    // The folder held, as the system names it now: whether a link leads into it is told by that.
    QString canonical = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(walk.root.Fd())).symLinkTarget();
    if (canonical.isEmpty()) {
        canonical = QFileInfo(path).canonicalFilePath();
    }
    Walker walker(walk, canonical);
    walker.Enter(walk.root.Fd(), -1, path);
    walker.ClassifyLinks(rootStat);
    return walk;
}

int WalkDepthLimit()
{
    return kMostDepth;
}

FolderWalk WalkFolder(const QString &folder)
{
    return WalkFolderAt(
        HeldFolder(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        folder);
}

struct stat StatOf(const WalkedEntry &entry)
{
    struct stat st {
    };
    st.st_dev = entry.device;
    st.st_ino = entry.inode;
    st.st_ctim = entry.changed;
    return st;
}

std::vector<size_t> WayTo(const FolderWalk &walk, size_t index)
{
    std::vector<size_t> way;
    if (index < walk.files.size()) {
        for (int folder = walk.files[index].folder; folder >= 0;
             folder = walk.folders[static_cast<size_t>(folder)].folder) {
            way.push_back(static_cast<size_t>(folder));
        }
    }
    std::reverse(way.begin(), way.end());
    return way;
}

HeldRead ReadHeld(int folderFd, const QByteArray &name, bool follow, const struct stat &expected,
                  size_t maxSize, QByteArray &out)
{
    out = QByteArray();
    if (folderFd < 0 || name.isEmpty() || name.contains('/')) {
        return HeldRead::Failed;
    }
    kvt_read_options options;
    options.dir_fd = folderFd;
    options.no_follow = !follow;
    options.expected = &expected;
    return ReadOutcome(ReadInto(name.toStdString(), maxSize, out, options));
}

HeldFolder WalkedFolderOf(const FolderWalk &walk, size_t index)
{
    if (index >= walk.files.size() || !walk.root.IsOpen()) {
        return HeldFolder();
    }
    HeldFolder current = walk.root.Duplicate();
    for (const size_t step : WayTo(walk, index)) {
        const WalkedEntry &folder = walk.folders[step];
        HeldFolder next(OpenFolderIn(current.Fd(), folder.name.constData(), O_PATH, false));
        struct stat st {
        };
        if (!next.IsOpen() || fstat(next.Fd(), &st) != 0 || !SameFile(st, folder)) {
            return HeldFolder();
        }
        current = std::move(next);
    }
    return current;
}

HeldRead ReadWalkedFile(const FolderWalk &walk, size_t index, size_t maxSize, QByteArray &out)
{
    out = QByteArray();
    if (index >= walk.files.size() || !walk.root.IsOpen()) {
        return HeldRead::Failed;
    }
    const HeldFolder folder = WalkedFolderOf(walk, index);
    if (!folder.IsOpen()) {
        return HeldRead::Changed;
    }
    const WalkedEntry &file = walk.files[index];
    return ReadHeld(folder.Fd(), file.name, false, StatOf(file), maxSize, out);
}

OutputSlot LookAt(int folderFd, const QByteArray &name, const struct stat *input, struct stat *existing)
{
    struct stat st {
    };
    if (fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return OutputSlot::Free;
    }
    if (existing != nullptr) {
        *existing = st;
    }
    if (S_ISLNK(st.st_mode)) {
        return OutputSlot::Link;
    }
    if (input != nullptr && st.st_dev == input->st_dev && st.st_ino == input->st_ino) {
        return OutputSlot::Input;
    }
    return S_ISREG(st.st_mode) ? OutputSlot::File : OutputSlot::Other;
}

OutputPlace PlaceIn(const HeldPath &folder, const QByteArray &name, const QString &path,
                    const struct stat *input)
{
    OutputPlace place;
    place.name = name;
    place.path = path;
    int error = 0;
    place.folder = MakeHeld(folder, &error, &place.linkedFolder, &place.notFolder);
    if (!place.folder.IsOpen()) {
        place.error = error;
        return place;
    }
    place.slot = LookAt(place.folder.Fd(), place.name, input, &place.existing);
    return place;
}

OutputPlace PlaceAtPath(const QString &path, const struct stat *input)
{
    const auto [folder, name] = SplitPath(path);
    return PlaceIn(HoldPath(folder), QFile::encodeName(name), path, input);
}

OutputTree::OutputTree(const HeldPath &heldParent, const QByteArray &leafName, const QString &outputFolder)
    : parent(heldParent), leaf(leafName), folder(outputFolder), state(State::Usable), error(0)
{
    if (!parent.base || !parent.base->IsOpen()) {
        state = State::Failed;
        error = parent.error != 0 ? parent.error : EBADF;
        return;
    }
    if (!parent.Exists()) {
        return; // made with its parent at the first output
    }
    struct stat st {
    };
    if (fstatat(parent.base->Fd(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            state = State::Failed;
            error = errno;
        }
        return; // made at the first output
    }
    if (S_ISLNK(st.st_mode)) {
        state = State::Linked;
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        state = State::NotFolder;
        return;
    }
    root = HeldFolder(OpenFolderIn(parent.base->Fd(), leaf.constData(), O_PATH, false));
    const int opening = errno;
    struct stat opened {
    };
    if (root.IsOpen() && fstat(root.Fd(), &opened) == 0 && opened.st_dev == st.st_dev &&
        opened.st_ino == st.st_ino) {
        return;
    }
    // Swapped between the look and the open: a link now, or another folder.
    state = !root.IsOpen() && opening == ELOOP ? State::Linked : State::Failed;
    error = root.IsOpen() ? ESTALE : opening;
    root = HeldFolder();
}

OutputPlace OutputTree::Place(const std::vector<QByteArray> &below, const QByteArray &name,
                              const QString &path, const struct stat *input)
{
    OutputPlace place;
    place.name = name;
    place.path = path;
    if (state == State::Usable && !root.IsOpen()) {
        // Made now, below the parent held from the start, with the folders above it that were
        // missing then: a link, or a file, met on the way is never entered, now or for any later
        // output.
        std::vector<QByteArray> way = parent.missing;
        way.push_back(leaf);
        QString linked;
        QString notFolder;
        root = Descend(*parent.base, way, true, parent.basePath, &error, &linked, &notFolder);
        if (!linked.isEmpty()) {
            state = State::Linked;
            blockedPath = linked;
        } else if (!notFolder.isEmpty()) {
            state = State::NotFolder;
            blockedPath = notFolder;
        } else if (!root.IsOpen()) {
            place.error = error;
            return place;
        }
    }
    switch (state) {
    case State::Usable:
        break;
    case State::Linked:
        place.linkedFolder = blockedPath.isEmpty() ? folder : blockedPath;
        return place;
    case State::NotFolder:
        place.notFolder = blockedPath.isEmpty() ? folder : blockedPath;
        return place;
    case State::Failed:
        place.error = error != 0 ? error : EBADF;
        return place;
    }
    int belowError = 0;
    place.folder = Descend(root, below, true, folder, &belowError, &place.linkedFolder, &place.notFolder);
    if (!place.folder.IsOpen()) {
        place.error = belowError;
        return place;
    }
    place.slot = LookAt(place.folder.Fd(), place.name, input, &place.existing);
    return place;
}

OutputSlot OutputTree::Look(const std::vector<QByteArray> &below, const QByteArray &name,
                            const struct stat *input) const
{
    if (state != State::Usable || !root.IsOpen()) {
        return OutputSlot::Free;
    }
    int lookError = 0;
    const HeldFolder current = Descend(root, below, false, folder, &lookError, nullptr, nullptr);
    return current.IsOpen() ? LookAt(current.Fd(), name, input, nullptr) : OutputSlot::Free;
}

bool WriteOutput(OutputPlace &place, const QByteArray &bytes, bool mayReplace, const struct stat *input,
                 mode_t newMode)
{
    if (!place.linkedFolder.isEmpty() || !place.notFolder.isEmpty()) {
        return false;
    }
    if (!place.folder.IsOpen()) {
        place.error = place.error != 0 ? place.error : EBADF;
        return false;
    }
    place.slot = LookAt(place.folder.Fd(), place.name, input, &place.existing);
    if (place.slot == OutputSlot::Link || place.slot == OutputSlot::Input) {
        return false;
    }
    const bool replace = mayReplace && place.slot == OutputSlot::File;
    // A file of another user gives the new file none of its bits: its owner chose them, not the
    // user whose file this becomes. None of the special bits is ever carried over.
    const mode_t mode =
        replace && place.existing.st_uid == geteuid() ? (place.existing.st_mode & 0777) : newMode;
    kvt_file_writer writer;
    const bool written =
        writer.open_at(place.folder.Fd(), place.name.toStdString(), mode) &&
        (bytes.isEmpty() || writer.write(bytes.constData(), static_cast<size_t>(bytes.size()))) &&
        (replace ? writer.commit() : writer.commit_new());
    place.error = written ? 0 : writer.error();
    return written;
}
