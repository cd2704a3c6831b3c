// Small services the desktop program's operations and windows share: the output-name rule, the
// certificate thumbprint that names signers and recipients, reading and writing whole files with
// the user's consent, decoders of certificates, PKCS#7 and PKCS#12 bytes (DER or PEM), the password
// prompt, distinguished-name and time texts, the current user's "My" store, the report lines of a
// folder walk (services/held_files.h holds the walk) and the certificate view.
//
// Functions that take a parent show their boxes through the prompts interface and their other
// dialogs through app_dialogs.h; the parent's window title is the title of their boxes. Texts go
// through the translation context "@default". Paths, ids and passwords are UTF-8 where they leave
// Qt.
#ifndef VELUMARK_SERVICES_APP_UTILS_H
#define VELUMARK_SERVICES_APP_UTILS_H

#include "services/held_files.h"
#include "services/ssf_interface.h"

#include "base/kvt_secret.h"
#include "wincrypt/wincrypt.h"

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <string>

#include <sys/types.h>

class QObject;

// ---- Paths and stores --------------------------------------------------------------------------

// OpenMyStore opens the current user's "My" store (the caller closes it), or returns null.
HCERTSTORE OpenMyStore();

// ---- Names and times ---------------------------------------------------------------------------

// CertificateThumbprint: the SHA-1 of the bytes as 20 lower-case hex pairs separated by one blank
// (59 characters): the id of every record the program makes and the "SignerId" setting.
QString CertificateThumbprint(const unsigned char *bytes, size_t length);

// The output-name rule of an operation: the extension appended to the input's name, or dropped
// from it when the name ends with it.
struct OutputRule {
    bool append;
    const char *extension;
    QString Extension() const { return QString::fromLatin1(extension); }
};

// OutputRuleOf: the rule of an operation by its number (the command line's actions; the Files
// page's operations and the first four tabs in the same order): 1 sign appends ".sig", 2 verify
// drops ".sig", 3 envelope appends ".p7m", 4 develope drops ".p7m"; null for any other number.
const OutputRule *OutputRuleOf(int operation);

// MakeOutputFileName: the output folder joined with exactly one "/" to what follows the input root
// in the input path; then the extension appended (append true) or, when the name ends with it
// (case matters), dropped.
QString MakeOutputFileName(const QString &inputRoot, const QString &outputFolder, const QString &inputPath,
                           bool append, const QString &extension);

// FormatTime: "dd.MM.yyyy hh:mm:ss" in local time of the seconds since 1970 (UTC).
QString FormatTime(qint64 seconds);

// UtcToLocalTm replaces a broken-down UTC time by the same instant in local broken-down time.
void UtcToLocalTm(struct tm *time);

// UtcTimeTextToLocal reads the toolkit's time text after "UTCTime: " (12 digits and "Z": UTCTime,
// years 50-99 as 19xx; 14 digits: GeneralizedTime) and writes the local time as
// "dd.MM.yyyy hh:mm:ss"; anything else (also "<Unknown>") gives "<Unknown>".
QString UtcTimeTextToLocal(const char *text);

// DisplayText: text from outside (a file name, a certificate field, a toolkit or log text) as the
// windows show it. Control characters (NUL included), format characters (the bidirectional
// controls, zero-width characters), line and paragraph separators and lone surrogates are written
// as "\uXXXX" ("\U00XXXXXX" beyond the basic plane), so that they are seen instead of obeyed;
// every other character stays as it is. Every view of a name shows it through this function, so
// all views of one name agree.
QString DisplayText(const QString &text);
// DisplayLines: DisplayText of each line of a text of several lines, the "\n" between them kept.
QString DisplayLines(const QString &text);

// LoggedText: a text from outside (a path, a store or module name) as it may stand in a log line:
// the trace log's loggable_text of its UTF-8 (control characters escaped, cut after 256 bytes), so
// that it can neither forge log lines nor flood the log.
std::string LoggedText(const QString &text);
std::string LoggedText(const QByteArray &bytes);

// ---- Decoders (null, an ERROR record and the crypto library's errors in the log on failure) -----

// VL_ParseX509: PEM when the bytes start with "-", DER when they start with "0", else null.
X509 *VL_ParseX509(const unsigned char *bytes, long length);
PKCS7 *VL_ParseP7(const unsigned char *bytes, long length);
PKCS12 *VL_ParseP12(const unsigned char *bytes, long length);

// Pkcs7ToDer: the DER of a PKCS#7 given as DER or as PEM under any label (the armour lines are
// replaced by "-----BEGIN PKCS7-----" and "-----END PKCS7-----"); empty when neither decodes.
QByteArray Pkcs7ToDer(const QByteArray &bytes);

// How the bytes of a certificate file decoded.
enum class CertificateForm { None, Der, Pem };
// DecodeCertificateFile: the certificate in a certificate file's bytes, DER or else PEM (text before
// the armour allowed), or null (the caller frees it); *form (when given) says which form decoded.
// The crypto library's error queue is left empty.
X509 *DecodeCertificateFile(const QByteArray &bytes, CertificateForm *form = nullptr);

// LoadCertificateFromFile: the certificate of a DER or PEM file of at most kMaxCertificateFileSize
// bytes (the caller frees it), or null after an "Error" box.
X509 *LoadCertificateFromFile(QObject *parent, const QString &path);
// LoadCertificateFromFileWin: the same as a provider-layer certificate context, or null.
PCCERT_CONTEXT LoadCertificateFromFileWin(QObject *parent, const QString &path);

// ---- Files and dialogs -------------------------------------------------------------------------

// The largest certificate file the program reads.
constexpr size_t kMaxCertificateFileSize = 1024 * 1024;
// The largest document the program reads: the toolkit takes 32-bit signed lengths.
constexpr size_t kMaxDocumentSize = std::numeric_limits<int32_t>::max();

// ReadFileBytes reads a regular file of at most maxSize bytes whole into out through the system's
// bounded reader (opened without blocking; FIFOs, devices, folders and larger files refused before
// any read; the bytes read straight into out); false, and out empty, when it cannot.
bool ReadFileBytes(const QString &path, size_t maxSize, QByteArray &out);

// ReadFileData reads a file of at most kMaxDocumentSize bytes as ReadFileBytes does: 0, or -1 after
// CannotOpenBox (none when showBox is false: a run that reports the failure in its own words).
int ReadFileData(QObject *parent, const QString &path, QByteArray &out, bool showBox = true);
// CannotOpenBox: the "Error" box "Couldn't open file" and the path.
void CannotOpenBox(QObject *parent, const QString &path);

// NewFileMode: the permission bits open(2) gives a new file (0666 less the process's umask).
mode_t NewFileMode();

// How SaveOutputFile ended.
enum class SaveStatus {
    Saved,
    Declined, // the user cancelled the overwrite question or the choice of another name
    Refused,  // the output is the input, or exists as a symbolic link: nothing written, no box
    Failed    // the file could not be written (after a box), or a folder on its way is a link (no box)
};

// SaveOutputFile writes length bytes to path through a temporary file renamed over it, so that a
// failed write leaves the old file as it was and the write never goes through a link. With ask, an
// existing file is only replaced after the user says so, or the user picks another path (path then
// changes for the caller too). The output never replaces inputPath (when given) and is never written
// where a symbolic link stands: Refused, with the reason in *why (when given). Folders above the
// output are made when missing and followed as the path leads (the user's own path).
SaveStatus SaveOutputFile(QObject *parent, QString &path, const char *bytes, qint64 length, bool ask,
                          const QString &inputPath, QString *why);

// SaveFileData is SaveOutputFile with a box for a refusal: 0 when written, -1 otherwise.
int SaveFileData(QObject *parent, QString &path, const char *bytes, qint64 length, bool ask,
                 const QString &inputPath = QString());

// How a save asks its questions (the overwrite question, the choice of another name, an error
// box): each is handed to asking, which runs it where the caller's questions are shown (on the
// window's thread); a caller on that thread runs it in place.
using AskOn = std::function<void(const std::function<void()> &question)>;

// SaveOutput is the one road of an output to disk, SaveOutputFile's and the batch runs': place is
// where the output goes (services/held_files.h: its folder held, what stands at its name looked
// at); a link at the name, or the input itself, is Refused; a linked folder on the way fails with
// its line in *why and no box; the overwrite question is asked with ask when something stands
// there (a path the user picks instead is placed with PlaceAtPath), and the bytes written there
// with WriteOutput, which looks at the name again, so that what appears meanwhile is neither
// followed nor replaced unasked. The files are touched on the calling thread; the questions go
// through asking. input: the stat of the input the output is made from, or null.
SaveStatus SaveOutput(QObject *parent, QString &path, const QByteArray &bytes, bool ask,
                      const struct stat *input, OutputPlace place, const AskOn &asking, QString *why);

// OutputRefusal: the report line saying why nothing is written at place (the output is the input,
// a symbolic link, or a folder on its way is one or is no folder), or empty.
QString OutputRefusal(const OutputPlace &place);

// OutputFolderRefusal: the report line of a folder row whose output folder (the path shown) is
// refused before any of its work (a symbolic link, not a folder, or one that cannot be opened for
// error), saying what to do instead; empty for a folder that is usable.
QString OutputFolderRefusal(const QString &folder, OutputTree::State state, int error);

// LeftOutLine: the report line of an entry a folder walk left out (services/held_files.h), its
// path through DisplayText. LeftOutFails: whether that entry fails its row: every one does but a
// link to something the walk carries, processed under its own name.
QString LeftOutLine(const LeftOut &entry);
bool LeftOutFails(const LeftOut &entry);

// AskPassword asks for a password through the prompts interface (title and label as the question,
// answers of up to 1023 bytes): true with *out (when given) the UTF-8 answer, false when cancelled.
bool AskPassword(QObject *parent, const QString &title, const QString &label, kvt_secret *out);

// SecretFromText: a secret typed into a Qt widget (a password, a PIN) as UTF-8 in a kvt_secret,
// encoded straight into it, with no copy in between; then the text's characters are overwritten
// with zeros where they lie (when no other QString shares them: the caller lets the widget drop
// its copy first) and the text is cleared. The one place where a secret leaves Qt's strings.
kvt_secret SecretFromText(QString &text);

// ViewCertificate shows the certificate read-only and returns when the view is closed.
void ViewCertificate(QObject *parent, const CertBlob *certificate);

#endif
