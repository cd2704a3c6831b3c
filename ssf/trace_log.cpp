// Trace log: records, lines, hex dumps and error-queue copies appended to one file shared by
// threads and processes. Each piece is built whole in a heap buffer and reaches the file as one
// write() under O_APPEND and an exclusive flock(), inside the log mutex.
#include "trace_log.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

const char kDashLine[] = "-------------------------------------------------------------";
const char kEqualsLine[] = "=============================================================";
const size_t kMaxHexDump = 4096;

// Serialises the writes of this process; the flock() serialises them with other processes.
std::mutex g_log_mutex;
// Set once by the first successful log_open and never freed: other threads and exit handlers
// may still log while the process ends. Read and written under g_log_mutex.
char *g_file_name = nullptr;
char *g_tag = nullptr;
std::atomic<int> g_debug_mode{0};

// What the calling thread gathers between log_batch_begin and the outermost log_batch_end. Plain
// data, without a destructor: a thread-local object with one would keep a module that links the
// log (the shell extension) loaded after its dlclose for as long as the thread lives.
struct Batch {
    int depth = 0;
    std::string *text = nullptr; // made by the outermost log_batch_begin, freed by its log_batch_end
};
thread_local Batch t_batch;
// A batch larger than this is written at once rather than grown further.
const size_t kMaxBatch = size_t{1} << 20;

// vformat returns the whole formatted text, however long; an unusable format gives "".
std::string vformat(const char *format, va_list ap)
{
    va_list probe;
    va_copy(probe, ap);
    const int needed = vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (needed <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(needed), '\0');
    vsnprintf(&text[0], text.size() + 1, format, ap);
    return text;
}

// append_locked writes text to the log file as one write(); the caller holds g_log_mutex and has
// checked that a file is named. Failures lose the text silently.
void append_locked(const std::string &text)
{
    const int fd = open(g_file_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    // A regular file takes the whole buffer in one write(); the loop only resumes after a signal.
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd); // also releases the flock
}

void write_batch()
{
    if (t_batch.text == nullptr || t_batch.text->empty()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(g_log_mutex);
        if (g_file_name != nullptr) {
            append_locked(*t_batch.text);
        }
    }
    t_batch.text->clear();
}

// gather adds text to the calling thread's batch; false when no batch is open.
bool gather(const std::string &text)
{
    if (t_batch.depth == 0) {
        return false;
    }
    t_batch.text->append(text);
    if (t_batch.text->size() >= kMaxBatch) {
        write_batch();
    }
    return true;
}

void append(const std::string &text)
{
    if (gather(text)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_file_name != nullptr) {
        append_locked(text);
    }
}

char *copy_text(const std::string &s)
{
    char *copy = static_cast<char *>(malloc(s.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, s.c_str(), s.size() + 1);
    }
    return copy;
}

void write_record(const char *level, const std::string &message)
{
    const std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_file_name == nullptr) {
        return;
    }
    std::string text;
    text.reserve(message.size() + strlen(g_tag) + 200);
    text.append(kDashLine).append("\n");
    text.append(g_tag).append(" ").append(log_time_text()).append("\n");
    text.append(level != nullptr ? level : "").append("\n");
    text.append(message).append("\n");
    text.append(kDashLine).append("\n");
    if (t_batch.depth > 0) {
        t_batch.text->append(text);
        return;
    }
    append_locked(text);
}

// Collects one line of the error queue. Its data texts may come from outside (a server's reason
// phrase, a URL, a name), so the line is escaped, whole, piece by piece.
int collect_error_line(const char *str, size_t len, void *u)
{
    auto *text = static_cast<std::string *>(u);
    if (len > 0 && str[len - 1] == '\n') {
        --len;
    }
    for (size_t i = 0; i < len; i += LOG_MAX_OUTSIDE_TEXT) {
        text->append(loggable_text(str + i, std::min<size_t>(len - i, LOG_MAX_OUTSIDE_TEXT)));
    }
    text->push_back('\n');
    return 1;
}

} // namespace

extern "C" {

int log_open(const char *path, const char *tag, int add_pid)
{
    if (path == nullptr) {
        return -1;
    }
    const std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_file_name != nullptr) {
        return 1;
    }
    const size_t path_len = strlen(path);
    if (path_len >= LOG_MAX_PATH) {
        return -1;
    }
    std::string name(path, path_len);
    if (add_pid != 0) {
        name.append("_").append(log_pid_text());
    }
    char *const file_name = copy_text(name);
    char *const tag_copy = copy_text(tag != nullptr ? tag : "UNKNOWNAPP");
    if (file_name == nullptr || tag_copy == nullptr) {
        free(file_name);
        free(tag_copy);
        return -1;
    }
    g_file_name = file_name;
    g_tag = tag_copy;

    const int fd = open(g_file_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fputs("Failed to open log file\n", stderr);
    } else {
        close(fd);
    }
    std::string start;
    start.append(kEqualsLine).append("\n");
    start.append(" Trace file started on ").append(log_time_text()).append("\n");
    start.append(kEqualsLine).append("\n");
    append_locked(start);
    return 0;
}

void log_write(const char *format, ...)
{
    if (format == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    text.push_back('\n');
    append(text);
}

void log_debug(const char *format, ...)
{
    if (format == nullptr || g_debug_mode.load() == 0) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    text.push_back('\n');
    fwrite(text.data(), 1, text.size(), stderr);
    append(text);
}

void log_info(const char *format, ...)
{
    if (format == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    const std::string text = vformat(format, ap);
    va_end(ap);
    write_record("INFO", text);
}

void log_error(const char *format, ...)
{
    if (format == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    const std::string text = vformat(format, ap);
    va_end(ap);
    write_record("ERROR", text);
}

int log_record(const char *level, const char *message)
{
    if (message == nullptr) {
        return 0;
    }
    write_record(level, message);
    return 1;
}

void log_hex_dump(const void *data, size_t size, const char *label)
{
    if (g_debug_mode.load() == 0 || data == nullptr || size == 0 || size > kMaxHexDump) {
        return;
    }
    const std::string head = label != nullptr ? label : "";
    std::string text;
    text.reserve(head.size() + 32 + size * 3);
    char piece[32];
    snprintf(piece, sizeof piece, ": size=%zu:", size);
    text.append("\n").append(head).append(piece);
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        snprintf(piece, sizeof piece, " %02x", bytes[i]);
        text.append(piece);
    }
    text.append("\n");
    append(text);
}

void log_dash_line(void)
{
    append(std::string(kDashLine) + "\n");
}

void log_equals_line(void)
{
    append(std::string(kEqualsLine) + "\n");
}

void log_crypto_errors(void)
{
    std::string text = "------BEGIN QUENNEL ERRORS-----\n";
    ERR_print_errors_cb(collect_error_line, &text);
    text.append("-------END QUENNEL ERRORS------\n");
    append(text);
}

const char *log_pid_text(void)
{
    thread_local char buf[32];
    snprintf(buf, sizeof buf, "%.8x", static_cast<unsigned>(getpid()));
    return buf;
}

const char *log_time_text(void)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local char buf[64];
    const time_t now = time(nullptr);
    struct tm tm_now;
    tzset(); // localtime_r alone does not notice a changed TZ
    if (localtime_r(&now, &tm_now) == nullptr || tm_now.tm_wday < 0 || tm_now.tm_wday > 6 ||
        tm_now.tm_mon < 0 || tm_now.tm_mon > 11) {
        buf[0] = '\0';
        return buf;
    }
    snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm_now.tm_wday], kMonths[tm_now.tm_mon],
             tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec, tm_now.tm_year + 1900);
    return buf;
}

void log_set_debug_mode(int on)
{
    g_debug_mode.store(on != 0 ? 1 : 0);
}

int log_get_debug_mode(void)
{
    return g_debug_mode.load();
}

void log_batch_begin(void)
{
    if (t_batch.depth == 0) {
        t_batch.text = new std::string;
    }
    ++t_batch.depth;
}

void log_batch_end(void)
{
    if (t_batch.depth == 0) {
        return;
    }
    if (--t_batch.depth == 0) {
        write_batch();
        delete t_batch.text;
        t_batch.text = nullptr;
    }
}

void log_batch_flush(void)
{
    write_batch();
}

} // extern "C"

std::string loggable_text(const void *text, size_t length)
{
    if (text == nullptr) {
        return "<NULL>";
    }
    const auto *p = static_cast<const unsigned char *>(text);
    const size_t shown = length < LOG_MAX_OUTSIDE_TEXT ? length : LOG_MAX_OUTSIDE_TEXT;
    std::string out;
    out.reserve(shown);
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out.append(esc);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (shown < length) {
        out.append("...");
    }
    return out;
}

std::string loggable_text(const char *text)
{
    return loggable_text(text, text != nullptr ? strlen(text) : 0);
}

std::string loggable_text(const std::string &text)
{
    return loggable_text(text.data(), text.size());
}
