/*
 * Trace log: one process-wide, append-only text log written by the toolkit, the desktop program
 * and the shell extension.
 *
 * A record in the file:
 *
 *   -------------------------------------------------------------   (61 "-")
 *   <tag> <local time as ctime text, without its newline>
 *   INFO | ERROR
 *   <message, which may itself hold line breaks>
 *   -------------------------------------------------------------
 *
 * Plain lines (log_write) and debug lines (log_debug) stand without frame, tag or time. Every
 * process whose log_open succeeds first writes a line of 61 "=", " Trace file started on <time>"
 * and another line of 61 "="; old content of the file is kept.
 *
 * Every record, line, hex dump and error-queue copy reaches the file as ONE write() on a
 * descriptor opened with O_APPEND (created with mode 0600), under an exclusive flock() and, inside
 * the process, the log mutex: records of other threads and of other processes writing the same
 * file never fall between the lines of one record. The file is opened and closed for every write
 * and never held open; a write that fails is lost silently and the next one tries again.
 *
 * Every function may be called from any thread at any time, before or without the toolkit.
 */
#ifndef SSF_TRACE_LOG_H
#define SSF_TRACE_LOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LOG_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LOG_PRINTF_FORMAT(fmt, args)
#endif

/* The longest path log_open takes is LOG_MAX_PATH - 1 characters. */
#define LOG_MAX_PATH 102400

/*
 * log_open names the log file and the tag of every record, once per process. Returns 0 when it
 * named the file, 1 when a log was already open (nothing changes: neither file nor tag), -1 for a
 * NULL path or a path of LOG_MAX_PATH characters or more. With add_pid non-zero, "_" and
 * log_pid_text() are appended to the path (after any extension, as plain text). A NULL tag gives
 * "UNKNOWNAPP". The file is probed (created 0600 when missing); when that fails, "Failed to open
 * log file" goes to standard error and the name stays set, so later lines try again. Then the
 * three start lines are written.
 */
int log_open(const char *path, const char *tag, int add_pid);

/* log_write appends the formatted text and "\n" as one line. A NULL format writes nothing. */
void log_write(const char *format, ...) LOG_PRINTF_FORMAT(1, 2);

/*
 * log_debug writes the formatted text as one line only while debug mode is on; it also copies the
 * text to standard error. A NULL format writes nothing.
 */
void log_debug(const char *format, ...) LOG_PRINTF_FORMAT(1, 2);

/* log_info and log_error write an INFO or ERROR record of the formatted message. */
void log_info(const char *format, ...) LOG_PRINTF_FORMAT(1, 2);
void log_error(const char *format, ...) LOG_PRINTF_FORMAT(1, 2);

/*
 * log_record writes one record with the level word and the message, both taken as text (a "%" in
 * them is written as it is). Returns 0 for a NULL message (nothing written), else 1 (also when no
 * file is open or the write fails). A NULL level is written as an empty line.
 */
int log_record(const char *level, const char *message);

/*
 * log_hex_dump writes "\n<label>: size=<size>:", " %02x" for every byte and "\n", only while debug
 * mode is on, with data not NULL, size from 1 to 4096 and a log open; otherwise nothing. A NULL
 * label is written as an empty text.
 */
void log_hex_dump(const void *data, size_t size, const char *label);

/* log_dash_line and log_equals_line write a line of 61 "-" or 61 "=". */
void log_dash_line(void);
void log_equals_line(void);

/*
 * log_crypto_errors writes "------BEGIN QUENNEL ERRORS-----", the crypto library's error queue of
 * the calling thread in the library's standard form (one line per error, its control characters
 * escaped as loggable_text escapes them, however long the line) and "-------END QUENNEL ERRORS------"
 * as one block, and empties the queue (also when no log is open).
 */
void log_crypto_errors(void);

/*
 * log_pid_text returns the process id as 8 lower-case hex digits ("%.8x"), log_time_text the
 * current local time in ctime's form ("Mon Dec 14 12:04:00 2026", English names) without a
 * newline. Both texts live in a buffer of the calling thread, valid until its next call.
 */
const char *log_pid_text(void);
const char *log_time_text(void);

/*
 * log_set_debug_mode turns debug mode (debug lines, their copy on standard error, hex dumps) on
 * (non-zero) or off; the toolkit's initialization sets it from its configuration. Off until then.
 * log_get_debug_mode returns 1 while it is on, else 0.
 */
void log_set_debug_mode(int on);
int log_get_debug_mode(void);

/*
 * log_batch_begin and log_batch_end gather what the calling thread writes to the log file between
 * them (lines, records, hex dumps, error-queue copies, in their order) and write it at the
 * outermost log_batch_end as one write(): the same bytes as without the batch, in one write
 * instead of one per piece. Batches nest. log_batch_flush writes what has been gathered so far.
 * Debug lines still reach standard error at once. Other threads write as they always do.
 *
 * The toolkit's rule: one batch per entry point, opened by its prologue once the toolkit is
 * initialised and written before the call returns; every place that may wait (a network exchange,
 * a CRL download, a prompt, a pause) calls log_batch_flush first, so that the lines leading to the
 * wait are in the file while it lasts. No step of a call opens a batch of its own.
 */
void log_batch_begin(void);
void log_batch_end(void);
void log_batch_flush(void);

#ifdef __cplusplus
}

#include <string>

/* The longest piece of an outside text that loggable_text copies into a log line. */
#define LOG_MAX_OUTSIDE_TEXT 256

/*
 * loggable_text returns an outside text (an id, a path, a URL, a certificate's name, a peer's
 * reply, a setting's value) as it may stand in a log line: control characters and DEL as \xNN
 * (lower-case hex), cut after LOG_MAX_OUTSIDE_TEXT bytes with "...", so that it can neither forge
 * lines or records nor carry terminal escape sequences, nor flood the log; "<NULL>" for a NULL
 * text. The form without a length reads up to the terminating NUL. Every writer of the log passes
 * outside text through it: the log functions write what they are given, line breaks included.
 */
std::string loggable_text(const void *text, size_t length);
std::string loggable_text(const char *text);
std::string loggable_text(const std::string &text);
#endif

#endif /* SSF_TRACE_LOG_H */
