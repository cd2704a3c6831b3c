#include "app_utils.h"

#include "services/app_dialogs.h"

#include "base/kvt_file.h"
#include "base/kvt_ptr.h"
#include "base/kvt_wipe.h"
#include "prompts/prompts.h"
#include "trace_log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace
{

// Wraps caller-owned bytes in a read-only memory BIO without copying them, so the bytes must
// outlive it; null, empty or longer-than-int input gives an empty pointer because BIO_new_mem_buf
// takes an int length.
kvt_ptr<BIO> MemoryBio(const void *bytes, long length)
{
    if (bytes == nullptr || length <= 0 || length > std::numeric_limits<int>::max()) {
        return kvt_ptr<BIO>();
    }
    return kvt_ptr<BIO>(BIO_new_mem_buf(bytes, static_cast<int>(length)));
}

// An OK-only error box titled with the parent window's title, which is empty when the installed
// dialogs give none.
void ErrorBox(QObject *parent, const QString &text)
{
    ShowMessageBox(PROMPT_KIND_ERROR, Dialogs().ParentTitle(parent), text, PROMPT_BUTTONS_OK);
}

// Parses exactly count decimal digits; any other character, the terminating NUL included, stops it
// with false and *out untouched, so it never reads past a short string. Example: "0930" with count
// 2 gives 9.
bool ReadDigits(const char *text, int count, int *out)
{
    int value = 0;
    for (int i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
}

// The user's answer to the overwrite question.
enum class ReplaceAnswer { Replace, Chosen, Declined };

// AskToReplace asks whether the file at path may be replaced; No lets the user pick another path
// (Chosen: path changes).
ReplaceAnswer AskToReplace(QObject *parent, QString &path)
{
    const int answer = ShowMessageBox(
        PROMPT_KIND_QUESTION, Dialogs().ParentTitle(parent),
        QCoreApplication::translate(
            "@default", "File '%1' already exists. Would you like to overwrite it?\nClick \"Yes\" to "
                        "overwrite,\nor click "
                        "\"No\" to select another file,\nor click \"Cancel\" to cancel saving file.")
            .arg(DisplayText(path)),
        PROMPT_BUTTONS_YES_NO_CANCEL);
    // A Cancel answer declines the save; the header gives Cancel as ShowMessageBox's answer for
    // this button set when no prompt handler is present.
    if (answer == PROMPT_BUTTON_CANCEL) {
        return ReplaceAnswer::Declined;
    }
    // Any answer other than Cancel and No, Yes included, counts as consent to replace.
    if (answer != PROMPT_BUTTON_NO) {
        return ReplaceAnswer::Replace;
    }
    const QString chosen = Dialogs().GetSaveFileName(
        parent, QCoreApplication::translate("@default", "Please select file to save result"), QString(),
        QString());
    // An empty choice means the file dialog was cancelled; path is left as it was.
    if (chosen.isEmpty()) {
        return ReplaceAnswer::Declined;
    }
    path = chosen;
    return ReplaceAnswer::Chosen;
}

} // namespace

// The umask is read from /proc without changing it: umask(2) cannot be read alone, and other
// threads may create files meanwhile.
mode_t NewFileMode()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The value after the six characters of "Umask:" is octal: a line "Umask:\t0027"
                // gives 027 and a mode of 0666 & ~027 = 0640.
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok) {
                    return static_cast<mode_t>(0666 & ~mask);
                }
            }
        }
    }
    // Falls back to 0644, the mode a umask of 022 would give, when /proc cannot be read or has no
    // Umask line.
    return 0644;
}

std::string LoggedText(const QString &text)
{
    // Both overloads end in loggable_text over UTF-8 bytes, so a QString and its UTF-8 form log
    // identically.
    return LoggedText(text.toUtf8());
}

std::string LoggedText(const QByteArray &bytes)
{
    return loggable_text(bytes.constData(), static_cast<size_t>(bytes.size()));
}

HCERTSTORE OpenMyStore()
{
    // The system-store call is tried first; only when it yields null is the current user's system
    // store opened through the provider call, and null from both reaches the caller.
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (store == nullptr) {
        store = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    }
    return store;
}

QString CertificateThumbprint(const unsigned char *bytes, size_t length)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(length)),
        QCryptographicHash::Sha1);
    QString text;
    // Four bytes fit the longest piece, a blank plus two hex digits plus NUL; the first byte has
    // no blank, so 20 digest bytes give 2 + 19 × 3 = 59 characters.
    char pair[4];
    for (qsizetype i = 0; i < digest.size(); i++) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(digest[i]));
        text += QLatin1String(pair);
    }
    return text;
}

const OutputRule *OutputRuleOf(int operation)
{
    // Indexed by operation - 1: operations 1 and 3 append, 2 and 4 drop; the table is static, so
    // the returned pointer stays valid.
    static const OutputRule kRules[] = {{true, ".sig"}, {false, ".sig"}, {true, ".p7m"}, {false, ".p7m"}};
    if (operation < 1 || operation > static_cast<int>(std::size(kRules))) {
        return nullptr;
    }
    return &kRules[operation - 1];
}

QString MakeOutputFileName(const QString &inputRoot, const QString &outputFolder, const QString &inputPath,
                           bool append, const QString &extension)
{
    // The root is cut off by its length, not by comparison, so inputPath is expected to begin with
    // inputRoot. Example: root "/in", folder "/out/", input "/in/a/b.txt" and appending ".sig"
    // give tail "/a/b.txt" and the name "/out/a/b.txt.sig".
    QString tail = inputPath.right(inputPath.length() - inputRoot.length());
    QString name = outputFolder;
    // An empty tail, when the input path is the root itself, leaves the output folder as the whole
    // name before the extension rule.
    if (!tail.isEmpty()) {
        // Trailing slashes are stripped but a lone "/" is kept, so the root folder still joins as
        // "/a" rather than "a".
        while (name.length() > 1 && name.endsWith(QLatin1Char('/'))) {
            name.chop(1);
        }
        while (tail.startsWith(QLatin1Char('/'))) {
            tail.remove(0, 1);
        }
        if (!name.endsWith(QLatin1Char('/'))) {
            name += QLatin1Char('/');
        }
        name += tail;
    }
    if (append) {
        name += extension;
    } else if (!extension.isEmpty() && name.endsWith(extension, Qt::CaseSensitive)) {
        name.chop(extension.length());
    }
    return name;
}

QString FormatTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime)
        .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

void UtcToLocalTm(struct tm *time)
{
    // tzset makes localtime_r see the current TZ, which localtime_r itself is not required to
    // read; timegm reads the fields as UTC, and if localtime_r fails the UTC fields stay.
    tzset();
    const time_t t = timegm(time);
    struct tm local {
    };
    if (localtime_r(&t, &local) != nullptr) {
        *time = local;
    }
}

QString UtcTimeTextToLocal(const char *text)
{
    const QString unknown = QStringLiteral("<Unknown>");
    if (text == nullptr || std::strcmp(text, "<Unknown>") == 0) {
        return unknown;
    }
    const char *marker = std::strstr(text, "UTCTime: ");
    if (marker == nullptr) {
        return unknown;
    }
    const char *p = marker + std::strlen("UTCTime: ");
    size_t digits = 0;
    // The length of the digit run alone picks the form, so 12 digits without a following Z, or 13
    // digits, give "<Unknown>".
    while (p[digits] >= '0' && p[digits] <= '9') {
        digits++;
    }
    int year = 0;
    const char *rest = nullptr;
    if (digits == 12 && p[12] == 'Z') {
        if (!ReadDigits(p, 2, &year)) {
            return unknown;
        }
        // Two-digit years split at 50: 49 becomes 2049 and 50 becomes 1950.
        year += year >= 50 ? 1900 : 2000;
        rest = p + 2;
    } else if (digits == 14) {
        if (!ReadDigits(p, 4, &year)) {
            return unknown;
        }
        rest = p + 4;
    } else {
        return unknown;
    }
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // A second value of 60 is accepted for a leap second.
    if (!ReadDigits(rest, 2, &month) || !ReadDigits(rest + 2, 2, &day) || !ReadDigits(rest + 4, 2, &hour) ||
        !ReadDigits(rest + 6, 2, &minute) || !ReadDigits(rest + 8, 2, &second) || month < 1 || month > 12 ||
        day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return unknown;
    }
    struct tm t {
    };
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    UtcToLocalTm(&t);
    char out[64];
    // The printed fields are the local ones UtcToLocalTm wrote back, and tm_year + 1900 undoes the
    // offset set above.
    std::snprintf(out, sizeof out, "%02d.%02d.%4d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return QString::fromLatin1(out);
}

namespace
{

// Characters that steer how text is laid out (or are invisible) rather than being read.
bool IsSteering(char32_t c)
{
    // A lone surrogate reaches this switch as its own code unit, so Other_Surrogate catches a high
    // half without its low half and any stray low half.
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString DisplayText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        // Only a valid high-low pair is taken as one character; a high surrogate at the end or
        // before a non-low unit is taken alone and therefore escaped.
        const bool pair =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
        const qsizetype units = pair ? 2 : 1;
        if (!IsSteering(c)) {
            shown += text.mid(i, units);
        } else if (c > 0xFFFF) {
            shown += QLatin1String("\\U") +
                     QString::number(static_cast<uint>(c), 16).rightJustified(8, QLatin1Char('0')).toUpper();
        } else {
            shown += QLatin1String("\\u") +
                     QString::number(static_cast<uint>(c), 16).rightJustified(4, QLatin1Char('0')).toUpper();
        }
        i += units;
    }
    return shown;
}

QString DisplayLines(const QString &text)
{
    // Newlines are split off first because DisplayText would escape them as control characters;
    // each piece is escaped alone and rejoined with "\n", while "\r" is still escaped.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        line = DisplayText(line);
    }
    return lines.join(QLatin1Char('\n'));
}

X509 *VL_ParseX509(const unsigned char *bytes, long length)
{
    X509 *cert = nullptr;
    if (bytes != nullptr && length > 0) {
        const kvt_ptr<BIO> bio = MemoryBio(bytes, length);
        // The first byte chooses the decoder: '-' begins a PEM armour line, and '0' is 0x30, the
        // ASN.1 SEQUENCE tag that starts DER; any other first byte leaves cert null, which is
        // logged as a failure.
        if (bio && bytes[0] == '-') {
            cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        } else if (bio && bytes[0] == '0') {
            cert = d2i_X509_bio(bio.get(), nullptr);
        }
    }
    if (cert == nullptr) {
        log_error("%s() : d2i_X509_bio()/PEM_read_bio_X509() failed", "VL_ParseX509");
        log_crypto_errors();
    }
    return cert;
}

PKCS7 *VL_ParseP7(const unsigned char *bytes, long length)
{
    // d2i advances the pointer it is given, so a copy is passed and bytes itself stays put; null
    // or empty input is logged as a failure without calling the decoder.
    const unsigned char *p = bytes;
    PKCS7 *p7 = bytes != nullptr && length > 0 ? d2i_PKCS7(nullptr, &p, length) : nullptr;
    if (p7 == nullptr) {
        log_error("%s() : d2i_PKCS7() failed", "VL_ParseP7");
        log_crypto_errors();
    }
    return p7;
}

PKCS12 *VL_ParseP12(const unsigned char *bytes, long length)
{
    const unsigned char *p = bytes;
    PKCS12 *p12 = bytes != nullptr && length > 0 ? d2i_PKCS12(nullptr, &p, length) : nullptr;
    if (p12 == nullptr) {
        log_error("%s() : d2i_PKCS12() failed", "VL_ParseP12");
        log_crypto_errors();
    }
    return p12;
}

QByteArray Pkcs7ToDer(const QByteArray &bytes)
{
    {
        // DER is tried first on the raw bytes; when they decode, the input is returned unchanged
        // rather than re-encoded.
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
        const kvt_ptr<PKCS7> der(bytes.isEmpty() ? nullptr : d2i_PKCS7(nullptr, &p, bytes.size()));
        if (der) {
            return bytes;
        }
    }
    QByteArray body = bytes;
    // For armoured input the whole first line, whatever its label, is dropped and everything from
    // the next "-----" on is cut, leaving the base64 body; input without armour is taken as bare
    // base64.
    if (body.startsWith("-----")) {
        const qsizetype eol = body.indexOf('\n');
        // A header line with no newline leaves no body, so the rewrap below yields nothing that
        // decodes.
        body = eol < 0 ? QByteArray() : body.mid(eol + 1);
        const qsizetype end = body.indexOf("-----");
        if (end > 0) {
            body.truncate(end);
        }
    }
    // The end line must stand on a line of its own.
    if (!body.isEmpty() && !body.endsWith('\n')) {
        body += '\n';
    }
    // Rewrapping under the PKCS7 label lets the PEM reader accept bodies that were labelled
    // otherwise.
    const QByteArray pem = "-----BEGIN PKCS7-----\r\n" + body + "-----END PKCS7-----";
    const kvt_ptr<BIO> in = MemoryBio(pem.constData(), pem.size());
    const kvt_ptr<PKCS7> p7(in ? PEM_read_bio_PKCS7(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!p7) {
        // The failed read leaves errors queued; they are cleared so later error reports do not
        // show them.
        ERR_clear_error();
        return QByteArray();
    }
    // The decoded object is written back as DER into a memory BIO; BIO_get_mem_data lends its
    // buffer, and the QByteArray constructor copies the bytes out of it.
    const kvt_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || i2d_PKCS7_bio(out.get(), p7.get()) != 1) {
        return QByteArray();
    }
    char *data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return n > 0 ? QByteArray(data, static_cast<qsizetype>(n)) : QByteArray();
}

X509 *DecodeCertificateFile(const QByteArray &bytes, CertificateForm *form)
{
    const auto *der = reinterpret_cast<const unsigned char *>(bytes.constData());
    // DER is tried first; on failure the same bytes are read as PEM, whose reader skips any text
    // before the armour.
    X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(bytes.size()));
    CertificateForm decoded = CertificateForm::Der;
    if (cert == nullptr) {
        const kvt_ptr<BIO> bio = MemoryBio(bytes.constData(), static_cast<long>(bytes.size()));
        cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        decoded = cert != nullptr ? CertificateForm::Pem : CertificateForm::None;
    }
    // Cleared on both branches, so a failed DER attempt before a good PEM read leaves nothing
    // queued for later.
    ERR_clear_error();
    if (form != nullptr) {
        *form = decoded;
    }
    return cert;
}

X509 *LoadCertificateFromFile(QObject *parent, const QString &path)
{
    (void)parent;
    QByteArray bytes;
    // The read is capped at kMaxCertificateFileSize, not the larger document cap.
    if (!ReadFileBytes(path, kMaxCertificateFileSize, bytes)) {
        ShowMessageBox(PROMPT_KIND_ERROR, QCoreApplication::translate("@default", "Error"),
                       QCoreApplication::translate("@default", "Failed to open file '%1' for reading")
                           .arg(DisplayText(path)),
                       PROMPT_BUTTONS_OK);
        return nullptr;
    }
    const QByteArray local = path.toUtf8();
    CertificateForm form = CertificateForm::None;
    X509 *cert = DecodeCertificateFile(bytes, &form);
    // Any result other than DER, a PEM success included, logs the DER line; the PEM line and the
    // box follow only when both forms failed.
    if (form != CertificateForm::Der) {
        log_error("%s() : d2i_X509_bio( '%s' ) failed", "LoadCertificateFromFile", LoggedText(local).c_str());
    }
    if (cert == nullptr) {
        log_error("%s() : PEM_read_bio_X509( '%s' ) failed", "LoadCertificateFromFile",
                  LoggedText(local).c_str());
        ShowMessageBox(
            PROMPT_KIND_ERROR, QCoreApplication::translate("@default", "Error"),
            QCoreApplication::translate("@default", "Failed to parse file '%1'").arg(DisplayText(path)),
            PROMPT_BUTTONS_OK);
    }
    return cert;
}

PCCERT_CONTEXT LoadCertificateFromFileWin(QObject *parent, const QString &path)
{
    const kvt_ptr<X509> cert(LoadCertificateFromFile(parent, path));
    if (!cert) {
        return nullptr;
    }
    // i2d_X509 with a null output pointer allocates the DER buffer itself; it is released with
    // OPENSSL_free after the context call, whether that call succeeded or not.
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) {
        log_error("%s() : i2d_X509() failed", "LoadCertificateFromFileWin");
        return nullptr;
    }
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                                          static_cast<DWORD>(length));
    if (context == nullptr) {
        log_error("%s() : CertCreateCertificateContext() failed, GetLastError = 0x%p",
                  "LoadCertificateFromFileWin",
                  reinterpret_cast<void *>(static_cast<uintptr_t>(GetLastError())));
    }
    OPENSSL_free(der);
    return context;
}

bool ReadFileBytes(const QString &path, size_t maxSize, QByteArray &out)
{
    // encodeName turns the path into the local file-system encoding before the bounded read.
    return static_cast<bool>(ReadInto(QFile::encodeName(path).toStdString(), maxSize, out));
}

void CannotOpenBox(QObject *parent, const QString &path)
{
    ErrorBox(parent, QCoreApplication::translate("@default", "Couldn't open file\n") + DisplayText(path));
}

int ReadFileData(QObject *parent, const QString &path, QByteArray &out, bool showBox)
{
    // The document cap keeps lengths within the toolkit's 32-bit signed range; a failed read
    // returns -1 whether or not a box was shown.
    if (!ReadFileBytes(path, kMaxDocumentSize, out)) {
        if (showBox) {
            CannotOpenBox(parent, path);
        }
        return -1;
    }
    return 0;
}

QString OutputRefusal(const OutputPlace &place)
{
    // A problem with a folder on the way is reported before anything about the name itself; among
    // the slots only Input and Link give a line, and the empty text of the others reads as no
    // refusal in SaveOutput.
    if (!place.linkedFolder.isEmpty()) {
        return QCoreApplication::translate("@default",
                                           "Output folder '%1' is a symbolic link: nothing is written in it")
            .arg(DisplayText(place.linkedFolder));
    }
    if (!place.notFolder.isEmpty()) {
        return QCoreApplication::translate("@default",
                                           "Output folder '%1' is not a folder: nothing is written in it")
            .arg(DisplayText(place.notFolder));
    }
    switch (place.slot) {
    case OutputSlot::Input:
        return QCoreApplication::translate("@default", "Output file '%1' is the input file")
            .arg(DisplayText(place.path));
    case OutputSlot::Link:
        return QCoreApplication::translate("@default", "Output file '%1' is a symbolic link: not written")
            .arg(DisplayText(place.path));
    case OutputSlot::Free:
    case OutputSlot::File:
    case OutputSlot::Other:
        break;
    }
    return QString();
}

SaveStatus SaveOutput(QObject *parent, QString &path, const QByteArray &bytes, bool ask,
                      const struct stat *input, OutputPlace place, const AskOn &asking, QString *why)
{
    // Rebuilds the refusal text from the current place on each call and always overwrites *why, so
    // a later empty text clears an earlier reason.
    const auto refused = [&] {
        const QString text = OutputRefusal(place);
        if (why != nullptr) {
            *why = text;
        }
        return !text.isEmpty();
    };
    // A folder on the way that is a link, or no folder, is no answer about this output alone: the
    // output fails (said once in its row, with no box for each file below it).
    const auto refusal = [&] {
        // Refused for a problem at the name itself, Failed for a folder on the way, matching
        // SaveStatus.
        return place.linkedFolder.isEmpty() && place.notFolder.isEmpty() ? SaveStatus::Refused
                                                                         : SaveStatus::Failed;
    };
    if (refused()) {
        return refusal();
    }
    // Without ask any existing file may be replaced; with ask, a free slot asks nothing and
    // mayReplace stays false for it.
    bool mayReplace = !ask;
    if (ask && place.slot != OutputSlot::Free) {
        ReplaceAnswer answer = ReplaceAnswer::Declined;
        // The question runs through asking, so it is shown where the caller's questions are;
        // answer starts as Declined, which also stands if asking never runs the question.
        asking([&] { answer = AskToReplace(parent, path); });
        switch (answer) {
        case ReplaceAnswer::Declined:
            return SaveStatus::Declined;
        case ReplaceAnswer::Chosen:
            // The user's own path, held from now on.
            place = PlaceAtPath(path, input);
            // The chosen path is placed and checked afresh, so picking the input file or a link is
            // refused just as the first path would be.
            if (refused()) {
                return refusal();
            }
            break;
        case ReplaceAnswer::Replace:
            break;
        }
        mayReplace = true;
    }
    // NewFileMode is read at write time, so the umask in force then applies.
    if (WriteOutput(place, bytes, mayReplace, input, NewFileMode())) {
        return SaveStatus::Saved;
    }
    // After a failed write, place is checked again before the generic box, so a refusal reason
    // found there is reported as Refused or Failed with its line rather than as a write error.
    if (refused()) {
        return refusal();
    }
    const int error = place.error;
    asking([&] {
        // Access, missing-path, read-only and is-a-folder errors read as "Couldn't open file";
        // every other errno reads as "Couldn't write file".
        ErrorBox(parent, (error == EACCES || error == ENOENT || error == EROFS || error == EISDIR
                              ? QCoreApplication::translate("@default", "Couldn't open file\n")
                              : QCoreApplication::translate("@default", "Couldn't write file\n")) +
                             DisplayText(path));
    });
    return SaveStatus::Failed;
}

SaveStatus SaveOutputFile(QObject *parent, QString &path, const char *bytes, qint64 length, bool ask,
                          const QString &inputPath, QString *why)
{
    struct stat inputStat {
    };
    // When no input is named or stat fails, input is passed as null.
    const bool hasInput =
        !inputPath.isEmpty() && ::stat(QFile::encodeName(inputPath).constData(), &inputStat) == 0;
    const struct stat *input = hasInput ? &inputStat : nullptr;
    return SaveOutput(
        parent, path,
        length > 0 && bytes != nullptr ? QByteArray::fromRawData(bytes, static_cast<qsizetype>(length))
                                       : QByteArray(),
        ask, input, PlaceAtPath(path, input), [](const std::function<void()> &question) { question(); }, why);
}

int SaveFileData(QObject *parent, QString &path, const char *bytes, qint64 length, bool ask,
                 const QString &inputPath)
{
    QString why;
    const SaveStatus status = SaveOutputFile(parent, path, bytes, length, ask, inputPath, &why);
    // Only a refusal needs a box here: Failed either showed one already or concerns a folder, and
    // Declined was the user's own choice.
    if (status == SaveStatus::Refused) {
        ErrorBox(parent, why);
    }
    return status == SaveStatus::Saved ? 0 : -1;
}

QString OutputFolderRefusal(const QString &folder, OutputTree::State state, int error)
{
    // The field and its button where a row's output is chosen, as the window names it.
    const QString field = QCoreApplication::translate("MainForm", "Output file:");
    // One sentence of what to do follows either reason.
    const QString todo =
        QCoreApplication::translate("@default", "Choose another output folder with \"...\" beside \"%1\"")
            .arg(field);
    switch (state) {
    case OutputTree::State::Linked:
        return QCoreApplication::translate(
                   "@default", "Output folder '%1' is a symbolic link: nothing of the row is processed. %2")
            .arg(DisplayText(folder), todo);
    case OutputTree::State::NotFolder:
        return QCoreApplication::translate(
                   "@default", "Output folder '%1' is not a folder: nothing of the row is processed. %2")
            .arg(DisplayText(folder), todo);
    case OutputTree::State::Failed:
        return QCoreApplication::translate("@default",
                                           "Output folder '%1' cannot be opened (%2): nothing of the row is "
                                           "processed. %3")
            .arg(DisplayText(folder), QString::fromLocal8Bit(std::strerror(error)), todo);
    case OutputTree::State::Usable:
        break;
    }
    return QString();
}

QString LeftOutLine(const LeftOut &entry)
{
    const QString path = DisplayText(entry.path);
    switch (entry.reason) {
    case LeftOutReason::LinkInside:
        return QCoreApplication::translate(
                   "@default", "'%1' is a link to '%2' inside the folder: not followed, the target "
                               "is processed under its own name")
            .arg(path, DisplayText(entry.target));
    case LeftOutReason::LinkToLeftOut:
        return QCoreApplication::translate("@default", "Skipped '%1': a link to '%2', which is not processed")
            .arg(path, DisplayText(entry.target));
    case LeftOutReason::LinkOutside:
        return QCoreApplication::translate("@default", "Skipped '%1': a link to '%2' outside the folder")
            .arg(path, DisplayText(entry.target));
    case LeftOutReason::BrokenLink:
        return QCoreApplication::translate("@default", "Skipped '%1': a link to nothing").arg(path);
    case LeftOutReason::NotRegular:
        return QCoreApplication::translate("@default", "Skipped '%1': not a regular file").arg(path);
    case LeftOutReason::NotUtf8:
        return QCoreApplication::translate("@default", "Skipped '%1': the name is not UTF-8").arg(path);
    case LeftOutReason::Unreadable:
        return QCoreApplication::translate("@default", "Skipped '%1': the folder cannot be read").arg(path);
    case LeftOutReason::TooDeep:
        return QCoreApplication::translate("@default",
                                           "Skipped '%1': the folder lies more than %2 folders deep")
            .arg(path)
            .arg(WalkDepthLimit());
    }
    // Reached only for a reason value outside the cases above; the escaped path alone is returned.
    return path;
}

bool LeftOutFails(const LeftOut &entry)
{
    // Only a link inside the walked folder leaves its row passing, since its target is processed
    // anyway.
    return entry.reason != LeftOutReason::LinkInside;
}

bool AskPassword(QObject *parent, const QString &title, const QString &label, kvt_secret *out)
{
    (void)parent;
    // The buffer holds 1023 bytes plus a NUL; strnlen then shrinks the secret to the typed length,
    // so no trailing zeros are handed out.
    constexpr size_t kMostBytes = 1023;
    const QByteArray titleText = title.toUtf8();
    const QByteArray labelText = label.toUtf8();
    kvt_secret answer;
    answer.resize(kMostBytes + 1);
    if (prompts_key_password(titleText.constData(), labelText.constData(), nullptr, 0, PROMPT_NO_LIMIT,
                             answer.chars(), answer.size()) != PROMPT_OK) {
        // On cancel, or any other prompt result, *out is left as it was.
        return false;
    }
    answer.resize(strnlen(answer.c_str(), answer.size()));
    if (out != nullptr) {
        *out = std::move(answer);
    }
    return true;
}

kvt_secret SecretFromText(QString &text)
{
    kvt_secret secret(std::string_view{});
    if (!text.isEmpty()) {
        QStringEncoder encoder(QStringEncoder::Utf8);
        // requiredSpace gives an upper bound on the UTF-8 bytes; the encoder writes straight into
        // the secret, which is then shrunk to the bytes written.
        secret.resize(static_cast<size_t>(encoder.requiredSpace(text.size())));
        const char *const end = encoder.appendToBuffer(secret.chars(), text);
        secret.resize(static_cast<size_t>(end - secret.chars()));
    }
    // Characters the text holds alone are wiped where they lie; a copy still shared (with a widget
    // that has not let go of it yet) belongs to its other holders, and static texts hold nothing
    // typed.
    if (text.isDetached()) {
        kvt_wipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    }
    text.clear();
    return secret;
}

void ViewCertificate(QObject *parent, const CertBlob *certificate)
{
    // A null blob, null data or a non-positive length shows nothing; otherwise the bytes are
    // copied into a QByteArray for the installed view.
    if (certificate == nullptr || certificate->data == nullptr || certificate->length <= 0) {
        return;
    }
    Dialogs().ViewCertificate(parent, QByteArray(reinterpret_cast<const char *>(certificate->data),
                                                 static_cast<qsizetype>(certificate->length)));
}
