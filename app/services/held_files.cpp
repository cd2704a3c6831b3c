#include "held_files.h"

#include "base/kvt_utf8.h"

#include <QDir>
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

struct stat StatOf(const WalkedEntry &entry)
{
    struct stat st {
    };
    st.st_dev = entry.device;
    st.st_ino = entry.inode;
    return st;
}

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

// The folder of a path the user named and the last name in it, split as the system reads the path.
std::pair<QString, QString> SplitPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return {QStringLiteral("."), path};
    }
    return {slash == 0 ? QStringLiteral("/") : path.left(slash), path.mid(slash + 1)};
}

// Opens a folder the user named, made first when missing, as its path leads.
HeldFolder OpenUserFolder(const QString &folder, int *error)
{
    QDir().mkpath(folder);
    HeldFolder held(::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    *error = held.IsOpen() ? 0 : errno;
    return held;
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

  private:
    // The folder's entries, hidden ones left out, folders first, then by name.
    static bool List(int fd, std::vector<Listed> &entries)
    {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR *const dir = copy >= 0 ? fdopendir(copy) : nullptr;
        if (dir == nullptr) {
            if (copy >= 0) {
                close(copy);
            }
            return false;
        }
        bool complete = true;
        for (;;) {
            // readdir says an error only through errno, and the fstatat below may set it.
            errno = 0;
            const dirent *entry = readdir(dir);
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
        closedir(dir);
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
            const QString target = QFileInfo(path).canonicalFilePath();
            const LeftOutReason reason = target.isEmpty()     ? LeftOutReason::BrokenLink
                                         : InsideRoot(target) ? LeftOutReason::LinkInside
                                                              : LeftOutReason::LinkOutside;
            walk.leftOut.push_back(LeftOut{path, reason, target});
        } else if (S_ISREG(entry.st.st_mode)) {
            walk.files.push_back(WalkedEntry{index, entry.name, path, entry.st.st_dev, entry.st.st_ino});
        } else if (S_ISDIR(entry.st.st_mode)) {
            EnterFolder(parent, index, path, entry);
        } else {
            walk.leftOut.push_back(LeftOut{path, LeftOutReason::NotRegular, QString()});
        }
    }

    void EnterFolder(int parent, int index, const QString &path, const Listed &entry)
    {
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
        walk.folders.push_back(WalkedEntry{index, entry.name, path, st.st_dev, st.st_ino});
        Enter(folder.Fd(), static_cast<int>(walk.folders.size() - 1), path);
    }

    bool InsideRoot(const QString &path) const
    {
        return path == root ||
               path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
    }

    FolderWalk &walk;
    const QString root; // canonical
    std::set<std::pair<dev_t, ino_t>> entered;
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

FolderWalk WalkFolder(const QString &folder)
{
    FolderWalk walk;
    walk.path = folder;
    walk.root = HeldFolder(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!walk.root.IsOpen()) {
        walk.leftOut.push_back(LeftOut{folder, LeftOutReason::Unreadable, QString()});
        return walk;
    }
    Walker(walk, QFileInfo(folder).canonicalFilePath()).Enter(walk.root.Fd(), -1, folder);
    return walk;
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

HeldRead ReadWalkedFile(const FolderWalk &walk, size_t index, size_t maxSize, QByteArray &out)
{
    out = QByteArray();
    if (index >= walk.files.size() || !walk.root.IsOpen()) {
        return HeldRead::Failed;
    }
    HeldFolder current;
    int at = walk.root.Fd();
    for (const size_t step : WayTo(walk, index)) {
        const WalkedEntry &folder = walk.folders[step];
        HeldFolder next(OpenFolderIn(at, folder.name.constData(), O_PATH, false));
        struct stat st {
        };
        if (!next.IsOpen() || fstat(next.Fd(), &st) != 0 || !SameFile(st, folder)) {
            return HeldRead::Changed;
        }
        current = std::move(next);
        at = current.Fd();
    }
    const WalkedEntry &file = walk.files[index];
    const struct stat expected = StatOf(file);
    kvt_read_options options;
    options.dir_fd = at;
    options.no_follow = true;
    options.expected = &expected;
    return ReadOutcome(ReadInto(file.name.toStdString(), maxSize, out, options));
}

HeldRead ReadFileAs(const QString &path, const struct stat &found, size_t maxSize, QByteArray &out)
{
    kvt_read_options options;
    options.expected = &found;
    return ReadOutcome(ReadInto(QFile::encodeName(path).toStdString(), maxSize, out, options));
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

OutputPlace PlaceAtPath(const QString &path, const struct stat *input)
{
    OutputPlace place;
    place.path = path;
    const auto [folder, name] = SplitPath(path);
    place.name = QFile::encodeName(name);
    place.folder = OpenUserFolder(folder, &place.error);
    if (place.folder.IsOpen()) {
        place.slot = LookAt(place.folder.Fd(), place.name, input, &place.existing);
    }
    return place;
}

OutputTree::OutputTree(const QString &outputFolder) : folder(outputFolder) {}

OutputPlace OutputTree::Place(const std::vector<QByteArray> &below, const QByteArray &name,
                              const QString &path, const struct stat *input)
{
    if (!opened) {
        opened = true;
        const auto [parentPath, leaf] = SplitPath(QDir::cleanPath(folder));
        const HeldFolder parent = OpenUserFolder(parentPath, &error);
        if (parent.IsOpen()) {
            root = HeldFolder(OpenFolderIn(parent.Fd(), QFile::encodeName(leaf).constData(), O_PATH, true));
            error = root.IsOpen() ? 0 : errno;
            linked = error == ELOOP;
        }
    }
    OutputPlace place;
    place.name = name;
    place.path = path;
    if (linked) {
        place.linkedFolder = folder;
        return place;
    }
    if (!root.IsOpen()) {
        place.error = error;
        return place;
    }
    HeldFolder current(fcntl(root.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.IsOpen()) {
        place.error = errno;
        return place;
    }
    QString shown = folder;
    for (const QByteArray &step : below) {
        shown += QLatin1Char('/') + EscapedName(step);
        HeldFolder next(OpenFolderIn(current.Fd(), step.constData(), O_PATH, true));
        if (!next.IsOpen()) {
            if (errno == ELOOP) {
                place.linkedFolder = shown;
            } else {
                place.error = errno;
            }
            return place;
        }
        current = std::move(next);
    }
    place.folder = std::move(current);
    place.slot = LookAt(place.folder.Fd(), place.name, input, &place.existing);
    return place;
}

bool WriteOutput(OutputPlace &place, const QByteArray &bytes, bool mayReplace, const struct stat *input,
                 mode_t newMode)
{
    if (!place.linkedFolder.isEmpty()) {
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
    kvt_file_writer writer;
    const bool written =
        writer.open_at(place.folder.Fd(), place.name.toStdString(),
                       replace ? (place.existing.st_mode & 07777) : newMode) &&
        (bytes.isEmpty() || writer.write(bytes.constData(), static_cast<size_t>(bytes.size()))) &&
        (replace ? writer.commit() : writer.commit_new());
    place.error = written ? 0 : writer.error();
    return written;
}
