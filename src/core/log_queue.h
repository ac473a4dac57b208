// Log lines of a thread that must not write, wait or allocate (the audio
// callback): fixed records in a lock-free ring, written to the log by a
// thread of their own with the time they were made.
#pragma once

#include <cstdint>

#include "core/log.h"

constexpr uint32_t LOG_QUEUE_SLOTS = 256;  // a power of two
constexpr int LOG_QUEUE_ARGS = 4;

// One producer at a time (the output's callers hold outputbuf.lock). A full
// queue drops the line and counts it; the writer reports the count.
void log_queue_put(const char *fmt, const char *func, int line, const uint32_t (&args)[LOG_QUEUE_ARGS]);

// Integer arguments only (a pointer would outlive what it points to).
template <typename... Args>
inline void log_queue_push(const char *fmt, const char *func, int line, Args... args) {
    static_assert(sizeof...(Args) <= LOG_QUEUE_ARGS, "too many arguments for a queued log line");
    const uint32_t a[LOG_QUEUE_ARGS] = {static_cast<uint32_t>(args)...};
    log_queue_put(fmt, func, line, a);
}

// Starts the log's writer, which takes the queued lines in before each
// write; false when it cannot be started.
bool log_queue_start();
// Ends the log's writer and hands on what is left.
void log_queue_stop();
// Hands the queued lines to the log now, from the calling thread (which
// never waits for the log's reader while the writer runs); returns how many.
uint32_t log_queue_drain();
// Lines queued and not yet written.
uint32_t log_queue_waiting();

// As LOG_AT, through the queue. The format is checked as printf's, and the
// arguments are evaluated exactly once whether or not the line is queued.
#define LOGQ_AT(lvl, fmt, ...)                                                       \
    do {                                                                             \
        if (loglevel >= (lvl)) {                                                     \
            if (false) log_line(fmt, ##__VA_ARGS__);                                 \
            log_queue_push("%s %s:%d " fmt "\n", __func__, __LINE__, ##__VA_ARGS__); \
        } else {                                                                     \
            log_discard(0, ##__VA_ARGS__);                                           \
        }                                                                            \
    } while (0)
#define LOGQW(fmt, ...) LOGQ_AT(LOG_WARN, fmt, ##__VA_ARGS__)
#define LOGQI(fmt, ...) LOGQ_AT(LOG_INFO, fmt, ##__VA_ARGS__)
#define LOGQD(fmt, ...) LOGQ_AT(LOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOGQSD(fmt, ...) LOGQ_AT(LOG_SDEBUG, fmt, ##__VA_ARGS__)
