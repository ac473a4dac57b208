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
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reopens stderr onto the file (append) and echoes the command line when any
// level is info or above. Returns false when the file cannot be opened.
bool log_open_file(const char *path, int argc, char **argv);

// Each source file binds `loglevel` to its subsystem's level:
//   static LogLevel &loglevel = loglevel_stream;
// The arguments are evaluated exactly once whether or not the line is
// printed, so a side effect in them cannot change with the log level.
template <typename... Args>
inline void log_discard(const Args &...) {}
#define LOG_AT(lvl, fmt, ...)                                                                        \
    do {                                                                                             \
        if (loglevel >= (lvl))                                                                       \
            log_line("%s %s:%d " fmt "\n", log_stamp().text, __func__, __LINE__, ##__VA_ARGS__);     \
        else                                                                                         \
            log_discard(0, ##__VA_ARGS__);                                                           \
    } while (0)
#define LOGE(fmt, ...) log_line("%s %s:%d " fmt "\n", log_stamp().text, __func__, __LINE__, ##__VA_ARGS__)
#define LOGW(fmt, ...) LOG_AT(LOG_WARN, fmt, ##__VA_ARGS__)
#define LOGI(fmt, ...) LOG_AT(LOG_INFO, fmt, ##__VA_ARGS__)
#define LOGD(fmt, ...) LOG_AT(LOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOGSD(fmt, ...) LOG_AT(LOG_SDEBUG, fmt, ##__VA_ARGS__)
// Second line of a start-up failure for want of memory or threads: what to try.
#define HINT_RESOURCES "try: the system is short of memory or threads; close other programs or raise the limits (ulimit -v, ulimit -u)"
