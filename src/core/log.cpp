/*
 * Formats time stamps and writes log lines to stderr, which log_open_file can redirect to a file
 * without log_line noticing. Level filtering happens in the header's macros, before log_line is
 * called. Set the levels before log_open_file, which reads them to decide on the echo.
 */
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "core/platform.h"

LogLevel loglevel_plexo = LOG_WARN;
LogLevel loglevel_stream = LOG_WARN;
LogLevel loglevel_decode = LOG_WARN;
LogLevel loglevel_output = LOG_WARN;

LogStamp log_stamp() { return format_stamp(local_time_of_day()); }

LogStamp format_stamp(const TimeOfDay &t) {
    LogStamp s;
    // The stamp takes 14 characters plus the terminator, so it fits the 16-byte text.
    std::snprintf(s.text, sizeof s.text, "[%02d:%02d:%02d.%03d]", t.hour, t.minute, t.second, t.millisecond);
    return s;
}

void log_line(const char *fmt, ...) {
    // stdio's stream lock keeps each line whole across threads.
    file_lock(stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
    file_unlock(stderr);
}

bool log_open_file(const char *path, int argc, char **argv) {
    // Try the file first: a failed freopen would close stderr, and the
    // error could no longer be reported.
    FILE *probe = std::fopen(path, "a");
    if (!probe) {
        std::fprintf(stderr, "error opening logfile %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::fclose(probe);
    if (!std::freopen(path, "ab", stderr)) return false;
    if (loglevel_plexo >= LOG_INFO || loglevel_stream >= LOG_INFO || loglevel_decode >= LOG_INFO ||
        loglevel_output >= LOG_INFO) {
        char cmdline[512] = "";
        size_t len = 0;
        for (int i = 0; i < argc; i++) {
            size_t wl = std::strlen(argv[i]);
            // Reserves room for the space and terminator, stopping at a whole word: with len 500,
            // a 9-character word fits (511) but 10 characters (512) end the echo.
            if (wl + len + 2 >= sizeof cmdline) break;
            std::memcpy(cmdline + len, argv[i], wl);
            len += wl;
            cmdline[len++] = ' ';
            cmdline[len] = '\0';
        }
        std::fprintf(stderr, "\n%s\n", cmdline);
        std::fflush(stderr);
    }
    return true;
}
