// Logging: one level per subsystem, stamped lines on stderr (core/log.cpp).
#pragma once

#include "core/platform.h"

enum LogLevel : int { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_SDEBUG = 4 };

// One level per subsystem, set once at start-up.
extern LogLevel loglevel_plexo;
extern LogLevel loglevel_stream;
extern LogLevel loglevel_decode;
extern LogLevel loglevel_output;

struct LogStamp {
    char text[16];
};
LogStamp log_stamp();
LogStamp format_stamp(const TimeOfDay &t);  // "[hh:mm:ss.mmm]"
// Writes one whole line. While the log's writer runs (log_writer_start) the
// line only joins a buffer and the caller never waits for the log's reader:
// a line that does not fit is lost and counted, and the count is logged once
// standard error takes lines again.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A place that logs warnings or errors: a server can make such a line come
// again and again, so each place writes a few per window and counts the rest.
struct LogSite {
    uint32_t window_start_ms;
    uint32_t in_window;
    uint32_t left_out;
    const char *func;
    int line;
    LogSite *next;  // on the list of places with lines left out
    bool listed;
};
constexpr uint32_t LOG_SITE_BURST = 5;
constexpr uint32_t LOG_SITE_WINDOW_MS = 10000;
// Off by default (tests see every line); the program turns it on.
void log_limit_repeats(bool on);
// log_line, unless the place has used up its window.
void log_site_line(LogSite &site, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Writes the counts of lines left out that are still pending, now.
void log_report_left_out();

// Starts the thread that writes buffered lines to standard error; `collect`
// (may be null) is called on it before each write, to bring in lines that
// were made elsewhere. False when the thread cannot be started.
bool log_writer_start(uint32_t (*collect)());
// Writes what is buffered, giving up soon on a reader that does not read,
// and ends the thread; lines are written directly again afterwards.
void log_writer_stop();
// Wakes the writer (lock-free, for producers that may not take a lock).
void log_writer_wake();
// Reopens stderr onto the file (append) and echoes the command line when any
// level is info or above. Returns false when the file cannot be opened.
bool log_open_file(const char *path, int argc, char **argv);

// Each source file binds `loglevel` to its subsystem's level:
//   static LogLevel &loglevel = loglevel_stream;
// The arguments are evaluated exactly once whether or not the line is
// printed, so a side effect in them cannot change with the log level.
template <typename... Args>
inline void log_discard(const Args &...) {}
#define LOG_AT(lvl, fmt, ...)                                                                    \
    do {                                                                                         \
        if (loglevel >= (lvl))                                                                   \
            log_line("%s %s:%d " fmt "\n", log_stamp().text, __func__, __LINE__, ##__VA_ARGS__); \
        else                                                                                     \
            log_discard(0, ##__VA_ARGS__);                                                       \
    } while (0)
#define LOG_LIMITED(fmt, ...)                                                                                    \
    do {                                                                                                         \
        static LogSite log_site_;                                                                                \
        log_site_line(log_site_, __func__, __LINE__, "%s %s:%d " fmt "\n", log_stamp().text, __func__, __LINE__, \
                      ##__VA_ARGS__);                                                                            \
    } while (0)
#define LOGE(fmt, ...) LOG_LIMITED(fmt, ##__VA_ARGS__)
// Warnings are limited only at the default level: with info or more the user asked for every line.
#define LOGW(fmt, ...)                                                                           \
    do {                                                                                         \
        if (loglevel >= LOG_INFO)                                                                \
            log_line("%s %s:%d " fmt "\n", log_stamp().text, __func__, __LINE__, ##__VA_ARGS__); \
        else if (loglevel >= LOG_WARN)                                                           \
            LOG_LIMITED(fmt, ##__VA_ARGS__);                                                     \
        else                                                                                     \
            log_discard(0, ##__VA_ARGS__);                                                       \
    } while (0)
#define LOGI(fmt, ...) LOG_AT(LOG_INFO, fmt, ##__VA_ARGS__)
#define LOGD(fmt, ...) LOG_AT(LOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOGSD(fmt, ...) LOG_AT(LOG_SDEBUG, fmt, ##__VA_ARGS__)
// Second line of a start-up failure for want of memory or threads: what to try.
#define HINT_RESOURCES \
    "try: the system is short of memory or threads; close other programs or raise the limits (ulimit -v, ulimit -u)"
