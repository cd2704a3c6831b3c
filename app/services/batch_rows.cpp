#include "batch_rows.h"

#include "services/app_utils.h"
#include "services/held_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

struct BatchRow::Held {
    // A file row: its folder, its name there, the file found; the folder of the output and its
    // name; the signed document beside a detached signature when it was there.
    HeldPath inFolder;
    QByteArray inName;
    struct stat found {
    };
    HeldPath outFolder;
    QByteArray outName;
    bool originalFile = false; // a file stood at the original's name at the start (a link followed)
    struct stat originalFound {
    };

    // A folder row: the walk and the output folder.
    FolderWalk walk;
    OutputTree outputTree;
    // The walk's files by their folder and name, made when first needed.
    std::map<std::pair<int, QByteArray>, size_t> byName;
};

// Opens the rows of one run, holding each folder path once for all the rows that name it.
class RowOpener
{
  public:
    BatchRow Open(const RowRequest &request);

  private:
    HeldPath Hold(const QString &folder);
    void OpenFile(BatchRow &row, BatchRow::Held &held, const RowRequest &request);
    void OpenFolder(BatchRow &row, BatchRow::Held &held, const RowRequest &request, const HeldPath &inParent,
                    const QByteArray &leaf);

    std::map<QString, HeldPath> paths; // by the absolute path, as Hold makes it
};

namespace
{

// What a held read of the signed document says of it.
OriginalFound FoundBy(HeldRead read)
{
    switch (read) {
    case HeldRead::Read:
        return OriginalFound::Read;
    case HeldRead::Changed:
        return OriginalFound::Refused;
    case HeldRead::Failed:
        break;
    }
    return OriginalFound::Failed;
}

// The name without the extension when it ends with it (case matters), else empty.
QByteArray WithoutExtension(const QByteArray &name, const QString &extension)
{
    const QByteArray ext = QFile::encodeName(extension);
    if (ext.isEmpty() || !name.endsWith(ext) || name.size() == ext.size()) {
        return QByteArray();
    }
    return name.left(name.size() - ext.size());
}

} // namespace

HeldPath RowOpener::Hold(const QString &folder)
{
    // The path as the system reads it (not cleaned as text, where "link/.." is not "."), made
    // absolute: two rows that name one folder so share it.
    const QString trimmed = WithoutTrailingSlashes(folder);
    const QString key =
        trimmed.startsWith(QLatin1Char('/')) ? trimmed : QDir::currentPath() + QLatin1Char('/') + trimmed;
    const auto known = paths.find(key);
    if (known != paths.end()) {
        HeldPath copy = known->second;
        copy.path = folder;
        return copy;
    }
    HeldPath opened = HoldPath(folder);
    paths.emplace(key, opened);
    return opened;
}

BatchRow RowOpener::Open(const RowRequest &request)
{
    BatchRow row;
    row.input = request.input;
    row.output = request.output;
    row.append = request.append;
    row.extension = request.extension;
    if (request.input.isEmpty()) {
        return row;
    }
    const auto [parentPath, leaf] = SplitPath(request.input);
    // The input is looked at relative to its folder, held, as everything the row reads later.
    const HeldPath inParent = Hold(parentPath);
    const QByteArray name = QFile::encodeName(leaf);
    struct stat st {
    };
    const int found = inParent.Exists() ? fstatat(inParent.base->Fd(), name.constData(), &st, 0) : -1;
    const int error = found == 0 ? 0 : inParent.Exists() ? errno : inParent.error;
    if (found != 0) {
        // Not there (or no folder on its way): neither a folder nor a file. Anything else says why.
        if (error != ENOENT && error != ENOTDIR && error != 0) {
            row.refusal = QCoreApplication::translate("@default", "'%1' cannot be opened (%2)")
                              .arg(DisplayText(request.input), QString::fromLocal8Bit(std::strerror(error)));
        }
        return row;
    }
    BatchRow::Held &held = *row.held;
    if (S_ISREG(st.st_mode)) {
        row.kind = BatchRow::Kind::File;
        held.inFolder = inParent;
        held.inName = name;
        held.found = st;
        OpenFile(row, held, request);
    } else if (S_ISDIR(st.st_mode)) {
        row.kind = BatchRow::Kind::Folder;
        OpenFolder(row, held, request, inParent, name);
    }
    return row;
}

void RowOpener::OpenFile(BatchRow &row, BatchRow::Held &held, const RowRequest &request)
{
    const auto [folder, leaf] = SplitPath(request.output);
    held.outFolder = Hold(folder);
    held.outName = QFile::encodeName(leaf);
    if (held.outFolder.Exists()) {
        OutputPlace place;
        place.path = request.output;
        place.slot = LookAt(held.outFolder.base->Fd(), held.outName, &held.found, nullptr);
        if (place.slot == OutputSlot::Input || (place.slot == OutputSlot::Link && !request.outputOptional)) {
            row.refusal = OutputRefusal(place);
        }
    }
    if (request.original) {
        const QByteArray original = WithoutExtension(held.inName, row.extension);
        struct stat st {
        };
        // Looked at as the signature itself is: the folder the user named, a link at the name
        // followed; read later only while it is this file.
        held.originalFile = !original.isEmpty() &&
                            fstatat(held.inFolder.base->Fd(), original.constData(), &st, 0) == 0 &&
                            S_ISREG(st.st_mode);
        held.originalFound = st;
    }
}

void RowOpener::OpenFolder(BatchRow &row, BatchRow::Held &held, const RowRequest &request,
                           const HeldPath &inParent, const QByteArray &leaf)
{
    const auto [folder, outLeaf] = SplitPath(request.output);
    held.outputTree = OutputTree(Hold(folder), QFile::encodeName(outLeaf), request.output);
    // An output that is optional (a verified content: the verdicts stand without it) is refused at
    // its first write instead, once in the row.
    if (!request.outputOptional) {
        row.refusal =
            OutputFolderRefusal(request.output, held.outputTree.GetState(), held.outputTree.Error());
    }
    if (!row.refusal.isEmpty()) {
        held.outputTree = OutputTree();
        return;
    }
    // Opened relative to the held parent (the output folder's too when they share it); a link at
    // the folder's own name is the user's path, followed once, here.
    HeldFolder root(openat(inParent.base->Fd(), leaf.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    held.walk = WalkFolderAt(std::move(root), request.input);
    for (const LeftOut &entry : held.walk.leftOut) {
        row.notes << LeftOutLine(entry);
        row.notesFail = row.notesFail || LeftOutFails(entry);
    }
}

BatchRow::BatchRow() : held(std::make_unique<Held>()) {}
BatchRow::~BatchRow() = default;
BatchRow::BatchRow(BatchRow &&other) noexcept = default;
BatchRow &BatchRow::operator=(BatchRow &&other) noexcept = default;

std::vector<BatchRow> BatchRow::OpenRows(const std::vector<RowRequest> &requests)
{
    RowOpener opener;
    std::vector<BatchRow> rows;
    rows.reserve(requests.size());
    for (const RowRequest &request : requests) {
        rows.push_back(opener.Open(request));
    }
    return rows;
}

size_t BatchRow::Count() const
{
    if (!refusal.isEmpty()) {
        return 0;
    }
    switch (kind) {
    case Kind::File:
        return 1;
    case Kind::Folder:
        return held->walk.files.size();
    case Kind::Unusable:
        break;
    }
    return 0;
}

QString BatchRow::File(size_t index) const
{
    return kind == Kind::Folder && index < held->walk.files.size() ? held->walk.files[index].path : input;
}

QString BatchRow::Output(size_t index) const
{
    if (kind != Kind::Folder) {
        return output;
    }
    return MakeOutputFileName(input, output, File(index), append, extension);
}

HeldRead BatchRow::Read(size_t index, size_t maxSize, QByteArray &bytes) const
{
    if (kind == Kind::Folder) {
        return ReadWalkedFile(held->walk, index, maxSize, bytes);
    }
    if (kind != Kind::File || !held->inFolder.Exists()) {
        return HeldRead::Failed;
    }
    // The file the user named: a link at its name is theirs, followed, to the file found first.
    return ReadHeld(held->inFolder.base->Fd(), held->inName, true, held->found, maxSize, bytes);
}

struct stat BatchRow::InputStat(size_t index) const
{
    if (kind != Kind::Folder) {
        return held->found;
    }
    if (index >= held->walk.files.size()) {
        return {};
    }
    return StatOf(held->walk.files[index]);
}

std::vector<QByteArray> BatchRow::Below(size_t index) const
{
    std::vector<QByteArray> below;
    for (const size_t folder : WayTo(held->walk, index)) {
        below.push_back(held->walk.folders[folder].name);
    }
    return below;
}

QByteArray BatchRow::OutputName(size_t index) const
{
    return kind == Kind::Folder ? QFile::encodeName(QFileInfo(Output(index)).fileName()) : held->outName;
}

OutputPlace BatchRow::Place(size_t index)
{
    const struct stat inputStat = InputStat(index);
    if (kind != Kind::Folder) {
        return PlaceIn(held->outFolder, held->outName, Output(index), &inputStat);
    }
    return held->outputTree.Place(Below(index), OutputName(index), Output(index), &inputStat);
}

QString BatchRow::OriginalPath(size_t index) const
{
    const QString file = File(index);
    if (extension.isEmpty() || !file.endsWith(extension, Qt::CaseSensitive) ||
        file.size() == extension.size()) {
        return QString();
    }
    return file.left(file.size() - extension.size());
}

OriginalFound BatchRow::ReadOriginal(size_t index, size_t maxSize, QByteArray &bytes, QString *path) const
{
    bytes = QByteArray();
    if (path != nullptr) {
        *path = OriginalPath(index);
    }
    if (kind == Kind::File) {
        if (!held->originalFile) {
            return OriginalFound::Absent;
        }
        const QByteArray name = WithoutExtension(held->inName, extension);
        return FoundBy(ReadHeld(held->inFolder.base->Fd(), name, true, held->originalFound, maxSize, bytes));
    }
    if (kind != Kind::Folder || index >= held->walk.files.size()) {
        return OriginalFound::Absent;
    }
    const WalkedEntry &signature = held->walk.files[index];
    const QByteArray name = WithoutExtension(signature.name, extension);
    if (name.isEmpty()) {
        return OriginalFound::Absent;
    }
    if (held->byName.empty()) {
        for (size_t i = 0; i < held->walk.files.size(); ++i) {
            held->byName.emplace(std::make_pair(held->walk.files[i].folder, held->walk.files[i].name), i);
        }
    }
    const auto walked = held->byName.find({signature.folder, name});
    if (walked != held->byName.end()) {
        return FoundBy(ReadWalkedFile(held->walk, walked->second, maxSize, bytes));
    }
    // Not a file of the walk: a link there (or a file that came after the walk) is not read; with
    // nothing there, or a folder, the user names the document.
    const HeldFolder folder = WalkedFolderOf(held->walk, index);
    if (!folder.IsOpen()) {
        return OriginalFound::Refused;
    }
    struct stat st {
    };
    if (fstatat(folder.Fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return OriginalFound::Absent;
    }
    return S_ISLNK(st.st_mode) || S_ISREG(st.st_mode) ? OriginalFound::Refused : OriginalFound::Absent;
}

QString BatchRow::InputRefusal(size_t index) const
{
    if (kind != Kind::Folder) {
        // A file row whose output is its input is refused at the start.
        return QString();
    }
    const struct stat inputStat = InputStat(index);
    OutputPlace looked;
    looked.path = Output(index);
    looked.slot = held->outputTree.Look(Below(index), OutputName(index), &inputStat);
    return looked.slot == OutputSlot::Input ? OutputRefusal(looked) : QString();
}

void BatchRow::Release()
{
    held = std::make_unique<Held>();
}
