// Diagnostics of the system's engines on standard error.
#include "engine_log.h"

#include <cstdarg>
#include <cstdio>

namespace
{
constexpr size_t kLineSize = 1024;
constexpr const char *kDashes = "-------------------------------------------------------------";

// The caller's format goes through vsnprintf, which the attributes of the entry points check.
void format_line(char (&line)[kLineSize], const char *format, va_list args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (std::vsnprintf(line, sizeof line, format, args) < 0) {
        line[0] = '\0';
    }
#pragma GCC diagnostic pop
}
} // namespace

extern "C" void engine_log_line(const char *format, ...)
{
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    format_line(line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
}

extern "C" void engine_log_error(const char *format, ...)
{
    char message[kLineSize];
    va_list args;
    va_start(args, format);
    format_line(message, format, args);
    va_end(args);
    engine_log_line("%s", kDashes);
    engine_log_line("ERROR");
    engine_log_line("%s", message);
    engine_log_line("%s", kDashes);
}
