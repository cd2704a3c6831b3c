// The rows of a batch run as the run holds them from its start (services/held_files.h): what each
// row reads and where its outputs go are opened once, when the run starts, on the thread that does
// the run's file work, and never looked up by their paths again.
//
// - A file row holds the folder its file is in, and reads the file relative to it, only while it
//   is the file found at the start. It holds the folder its output goes in: for an output beside
//   its input the same folder, so that the read and the write name one folder.
// - A folder row holds its output folder's parent, and the output folder itself when it exists;
//   the walked folder is opened relative to that same parent when they share it, so that the
//   input and the outputs hang from one resolution of the user's path. Its files are walked at the
//   start and read only when they are the ones the walk saw.
// - A folder path that several rows name (a file's folder, an output folder's parent) is held
//   once, for all of them; each folder row's walked and output folders are its own.
// - An output that cannot be written is refused at the start, before any of the row's work (no
//   password asked for it, nothing signed or decrypted): an output folder that is a symbolic link,
//   not a folder or cannot be opened, a file row's output that is a link; a file row's output that
//   is its input always. An optional output (a verified content: the verdicts stand without it) is
//   not refused at the start; like whatever appears later, it is refused at its write, as
//   services/held_files.h says.
//
// A row is used by one thread at a time; nothing here shows anything.
#ifndef VELUMARK_SERVICES_BATCH_ROWS_H
#define VELUMARK_SERVICES_BATCH_ROWS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include <sys/stat.h>

// services/held_files.h, for the file's way (services/batch_files.h); the window needs neither.
enum class HeldRead;
struct OutputPlace;

// A row as the list holds it when the run starts.
struct RowRequest {
    QString input;  // the row's file or folder
    QString output; // a file row's output file; a folder row's output folder
    bool append = true;
    QString extension;     // the output-name rule of a folder row's files (MakeOutputFileName)
    bool original = false; // verify: look for the signed document of a detached signature beside it
    // verify: the verdict stands without the output, so an output (folder) that cannot be written is
    // refused only when something is to be written there
    bool outputOptional = false;
};

// How the signed document of a detached signature was found beside it.
enum class OriginalFound {
    Read,    // the file of that name the run found at its start, read
    Absent,  // nothing of that name was there at the start: the user is asked for it
    Refused, // a link, or no longer the file the run found: not read
    Failed   // it cannot be read (unreadable, too large)
};

class BatchRow
{
  public:
    enum class Kind {
        Unusable, // neither a folder nor a file
        File,
        Folder
    };

    BatchRow();
    ~BatchRow();
    BatchRow(BatchRow &&other) noexcept;
    BatchRow &operator=(BatchRow &&other) noexcept;
    BatchRow(const BatchRow &) = delete;
    BatchRow &operator=(const BatchRow &) = delete;

    // OpenRows opens the rows of a run, in order; rows that name one folder share it.
    static std::vector<BatchRow> OpenRows(const std::vector<RowRequest> &requests);

    Kind GetKind() const { return kind; }
    const QString &Input() const { return input; }
    // Refusal: the line why nothing of the row is processed (its output cannot be written), or
    // empty.
    const QString &Refusal() const { return refusal; }
    // Notes: the lines of what the walk of a folder row left out, in walk order; NotesFail:
    // whether one of them fails the row.
    const QStringList &Notes() const { return notes; }
    bool NotesFail() const { return notesFail; }

    // The files the row processes (none when it is refused), their paths, and their outputs'
    // paths.
    size_t Count() const;
    QString File(size_t index) const;
    QString Output(size_t index) const;

    // Reads the file of at most maxSize bytes (only the file the run found).
    HeldRead Read(size_t index, size_t maxSize, QByteArray &bytes) const;
    // The input's device and inode, as the run found it (an output never replaces it).
    struct stat InputStat(size_t index) const;
    // The place of the file's output, below the folders held from the start.
    OutputPlace Place(size_t index);
    // InputRefusal: the line of OutputRefusal (services/app_utils.h) when the output of file number
    // index would replace its input (looked at without making anything), or empty.
    QString InputRefusal(size_t index) const;

    // The signed document of the detached signature number index (its name without the rule's
    // extension, beside it), read into bytes when it is the file found at the start: a folder row's
    // walked file of that name (a link there is refused), a file row's file found at the start.
    // *path gets its path.
    OriginalFound ReadOriginal(size_t index, size_t maxSize, QByteArray &bytes, QString *path) const;
    // The path of that document (empty when the signature's name does not end with the extension).
    QString OriginalPath(size_t index) const;

    // SayOnce: true the first time the row is told line (a refusal said once in a row).
    bool SayOnce(const QString &line) { return said.insert(line).second; }

    // Lets go of everything held, once the row has ended.
    void Release();

  private:
    friend class RowOpener;

    Kind kind = Kind::Unusable;
    QString input;
    QString output;
    bool append = true;
    QString extension;
    QString refusal;
    QStringList notes;
    bool notesFail = false;
    std::set<QString> said;

    // The names of the folders between the walked folder and file number index, outermost first,
    // and the name of its output in the last of them.
    std::vector<QByteArray> Below(size_t index) const;
    QByteArray OutputName(size_t index) const;

    // What the row holds (services/held_files.h).
    struct Held;
    std::unique_ptr<Held> held;
};

#endif
