// Diagnostics of the system's engines on standard error: single lines and error blocks. The engines
// write nothing else to standard error and nothing to the trace log.
#ifndef ENGINE_LOG_H
#define ENGINE_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

// engine_log_line formats its arguments into a 1024-byte buffer (longer texts are cut to 1023
// characters) and writes the text and a newline to standard error.
void engine_log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// engine_log_error writes an error block to standard error, each line through engine_log_line: a
// line of 61 "-", a line "ERROR", the formatted message (at most 1023 characters) and the dash line.
void engine_log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
