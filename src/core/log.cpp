#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/platform.h"

LogLevel loglevel_plexo = LOG_WARN;
LogLevel loglevel_stream = LOG_WARN;
LogLevel loglevel_decode = LOG_WARN;
LogLevel loglevel_output = LOG_WARN;

namespace {

constexpr size_t LINE_MAX_BYTES = 4352;      // a longer line is cut, its line feed kept
constexpr size_t BUFFER_BYTES = 256 * 1024;  // lines waiting for standard error
constexpr size_t CHUNK_BYTES = 4096;         // one write: what a pipe takes whole
constexpr int DIRECT_WAIT_MS = 1000;         // a direct write waits no longer for a stalled reader
constexpr int STOP_STALL_MS = 200;           // the last lines wait no longer for a reader that does not read
constexpr uint32_t STOP_TOTAL_MS = 1000;
constexpr int SWEEP_MS = 1000;  // counts of left-out lines are written this often

// The sink: the buffer of lines waiting for standard error and its writer.
struct LogSink {
    // Guards the buffer, its counts and every LogSite.
    std::mutex lock;
    char ring[BUFFER_BYTES] = {};
    uint64_t ring_head = 0;  // bytes ever buffered
    uint64_t ring_tail = 0;  // bytes ever written
    uint32_t lines_lost = 0;
    LogSite *sites_left_out = nullptr;
    bool limit_repeats = false;

    std::atomic<bool> writer_on{false};  // lines go to the buffer
    std::atomic<bool> writer_stopping{false};
    std::atomic<bool> writer_idle{false};  // the writer waits for lines, or is about to
    uint32_t (*writer_collect)() = nullptr;
    WakeEvent writer_wake;
    Thread writer;
    char chunk[CHUNK_BYTES] = {};  // writer only: the bytes being written
    bool stop_at_exit = false;     // log_writer_stop is registered with atexit

    std::mutex direct_lock;  // one direct writer at a time keeps lines whole
};
CONSTINIT_WITH_MUTEX LogSink sink;

void write_direct(const char *p, size_t len) {
    std::lock_guard<std::mutex> g(sink.direct_lock);
    WakeEvent none;
    while (len > 0) {
        if (stderr_wait_writable(none, DIRECT_WAIT_MS) != 1) return;
        long n = stderr_write(p, len);
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void emit(const char *text, size_t len) {
    bool buffered;
    {
        std::lock_guard<std::mutex> g(sink.lock);
        buffered = sink.writer_on.load(std::memory_order_relaxed);
        if (buffered) {
            // While the reader keeps up a line is written at once, in order
            // with the reports that follow it; only a backlog or a reader
            // that stalls leaves lines to the log's thread.
            if (sink.ring_head == sink.ring_tail && len <= CHUNK_BYTES && stderr_writable_now()) {
                long w = stderr_write(text, len);
                if (w == static_cast<long>(len)) return;
                if (w > 0) {
                    text += w;
                    len -= static_cast<size_t>(w);
                }
            }
            if (BUFFER_BYTES - (sink.ring_head - sink.ring_tail) < len) {
                sink.lines_lost++;
                return;
            }
            size_t at = sink.ring_head % BUFFER_BYTES;
            size_t first = len < BUFFER_BYTES - at ? len : BUFFER_BYTES - at;
            std::memcpy(sink.ring + at, text, first);
            std::memcpy(sink.ring, text + first, len - first);
            sink.ring_head += len;
        }
    }
    if (buffered)
        log_writer_wake();
    else
        write_direct(text, len);
}

void vlog(const char *fmt, va_list ap) {
    char text[LINE_MAX_BYTES];
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof text) {
        len = sizeof text - 1;
        text[len - 1] = '\n';
    }
    emit(text, len);
}

struct LeftOut {
    const char *func;
    int line;
    uint32_t count;
};

// Takes the counts of the places whose window has passed (all with `all`);
// sink_lock held. Returns how many were taken.
size_t take_left_out(LeftOut *out, size_t cap, uint32_t now, bool all) {
    size_t n = 0;
    for (LogSite **link = &sink.sites_left_out; *link && n < cap;) {
        LogSite *s = *link;
        if (all || now - s->window_start_ms >= LOG_SITE_WINDOW_MS) {
            out[n++] = {s->func, s->line, s->left_out};
            s->left_out = 0;
            s->listed = false;
            *link = s->next;
            s->next = nullptr;
        } else {
            link = &s->next;
        }
    }
    return n;
}

void write_left_out(const LeftOut *l, size_t n) {
    for (size_t i = 0; i < n; i++)
        log_line("%s %s:%d %u more lines from here left out (at most %u each %u s)\n", log_stamp().text, l[i].func,
                 l[i].line, l[i].count, LOG_SITE_BURST, LOG_SITE_WINDOW_MS / 1000);
}

bool report_left_out(uint32_t now, bool all) {
    LeftOut taken[16];
    size_t n;
    bool more;
    do {
        {
            std::lock_guard<std::mutex> g(sink.lock);
            n = take_left_out(taken, 16, now, all);
        }
        write_left_out(taken, n);
    } while (n == 16);
    std::lock_guard<std::mutex> g(sink.lock);
    more = sink.sites_left_out != nullptr;
    return more;
}

// Copies the next bytes to write; 0 when there are none.
size_t take_chunk(char *chunk) {
    std::lock_guard<std::mutex> g(sink.lock);
    size_t waiting = static_cast<size_t>(sink.ring_head - sink.ring_tail);
    size_t n = waiting < CHUNK_BYTES ? waiting : CHUNK_BYTES;
    size_t at = sink.ring_tail % BUFFER_BYTES;
    size_t first = n < BUFFER_BYTES - at ? n : BUFFER_BYTES - at;
    std::memcpy(chunk, sink.ring + at, first);
    std::memcpy(chunk + first, sink.ring, n - first);
    return n;
}

// Drops what is buffered, counting its lines as lost; sink_lock held.
void drop_buffered() {
    for (uint64_t i = sink.ring_tail; i < sink.ring_head; i++)
        if (sink.ring[i % BUFFER_BYTES] == '\n') sink.lines_lost++;
    sink.ring_tail = sink.ring_head;
}

bool buffer_empty() {
    std::lock_guard<std::mutex> g(sink.lock);
    return sink.ring_head == sink.ring_tail;
}

void *writer_main(void *) {
    bool failing = false;  // the last write failed: no report of lost lines until one succeeds
    uint32_t stop_at = 0, progress_at = 0;
    bool stopping = false;
    for (;;) {
        if (sink.writer_collect) sink.writer_collect();
        if (!stopping && sink.writer_stopping.load(std::memory_order_acquire)) {
            stopping = true;
            stop_at = progress_at = clock_ms();
            report_left_out(stop_at, true);
        }
        size_t n = take_chunk(sink.chunk);
        if (n == 0) {
            uint32_t lost = 0;
            if (!failing) {
                std::lock_guard<std::mutex> g(sink.lock);
                lost = sink.lines_lost;
                sink.lines_lost = 0;
            }
            if (lost) {
                log_line("%s %s:%d %u log lines lost while standard error could not be written\n", log_stamp().text,
                         "log_writer", __LINE__, lost);
                continue;
            }
            if (stopping) break;
            bool pending = report_left_out(clock_ms(), false);
            // Idle first, then look again: a line made meanwhile is seen
            // here, or its producer sees the flag and wakes the wait.
            sink.writer_idle.store(true, std::memory_order_seq_cst);
            bool more = !buffer_empty() || (sink.writer_collect && sink.writer_collect() > 0) ||
                        sink.writer_stopping.load(std::memory_order_seq_cst);
            if (!more) event_wait(sink.writer_wake, pending ? SWEEP_MS : -1);
            sink.writer_idle.store(false, std::memory_order_relaxed);
            continue;
        }
        int wait_ms = -1;
        if (stopping) {
            uint32_t now = clock_ms();
            if (now - stop_at >= STOP_TOTAL_MS || now - progress_at >= static_cast<uint32_t>(STOP_STALL_MS)) break;
            wait_ms = STOP_STALL_MS - static_cast<int>(now - progress_at);
        }
        int ready = stderr_wait_writable(sink.writer_wake, wait_ms);
        if (ready != 1) continue;  // woken (new lines, or the stop), or the stop's wait ran out
        long w = stderr_write(sink.chunk, n);
        std::lock_guard<std::mutex> g(sink.lock);
        if (w > 0) {
            sink.ring_tail += static_cast<uint64_t>(w);
            failing = false;
            progress_at = clock_ms();
        } else if (w != -EAGAIN && w != -EWOULDBLOCK) {
            // Closed, full or broken: what waits cannot be written either.
            drop_buffered();
            failing = true;
        }
    }
    std::lock_guard<std::mutex> g(sink.lock);
    drop_buffered();
    sink.writer_on.store(false, std::memory_order_release);
    return nullptr;
}

}  // namespace

LogStamp log_stamp() { return format_stamp(local_time_of_day()); }

LogStamp format_stamp(const TimeOfDay &t) {
    LogStamp s;
    // The stamp takes 14 characters plus the terminator, so it fits the 16-byte text.
    std::snprintf(s.text, sizeof s.text, "[%02d:%02d:%02d.%03d]", t.hour, t.minute, t.second, t.millisecond);
    return s;
}

void log_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void log_limit_repeats(bool on) {
    std::lock_guard<std::mutex> g(sink.lock);
    sink.limit_repeats = on;
}

void log_site_line(LogSite &site, const char *func, int line, const char *fmt, ...) {
    uint32_t now = clock_ms();
    LeftOut earlier{func, line, 0};
    {
        std::lock_guard<std::mutex> g(sink.lock);
        if (sink.limit_repeats) {
            if (now - site.window_start_ms >= LOG_SITE_WINDOW_MS) {
                site.window_start_ms = now;
                site.in_window = 0;
                if (site.left_out && site.listed) {
                    // Taken off the list here: its count goes out before this line.
                    for (LogSite **link = &sink.sites_left_out; *link; link = &(*link)->next) {
                        if (*link == &site) {
                            *link = site.next;
                            break;
                        }
                    }
                    earlier.count = site.left_out;
                    site.left_out = 0;
                    site.listed = false;
                    site.next = nullptr;
                }
            }
            if (site.in_window >= LOG_SITE_BURST) {
                site.left_out++;
                if (!site.listed) {
                    site.func = func;
                    site.line = line;
                    site.next = sink.sites_left_out;
                    sink.sites_left_out = &site;
                    site.listed = true;
                }
                return;
            }
            site.in_window++;
        }
    }
    if (earlier.count) write_left_out(&earlier, 1);
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void log_report_left_out() { report_left_out(clock_ms(), true); }

void log_writer_wake() {
    if (sink.writer_idle.load(std::memory_order_seq_cst) && sink.writer_idle.exchange(false))
        event_signal(sink.writer_wake);
}

bool log_writer_start(uint32_t (*collect)()) {
    if (sink.writer_on.load()) return true;
    if (!event_valid(sink.writer_wake) && !event_create(sink.writer_wake)) return false;
    sink.writer_collect = collect;
    sink.writer_stopping.store(false);
    sink.writer_idle.store(false);
    sink.writer_on.store(true, std::memory_order_release);
    if (thread_start(sink.writer, writer_main, nullptr, 64 * 1024, "log")) {
        // Every exit writes what is buffered first, a start-up failure's lines too.
        if (!sink.stop_at_exit) sink.stop_at_exit = std::atexit(log_writer_stop) == 0;
        return true;
    }
    sink.writer_on.store(false, std::memory_order_release);
    return false;
}

void log_writer_stop() {
    if (!sink.writer.started) return;
    sink.writer_stopping.store(true, std::memory_order_seq_cst);
    event_signal(sink.writer_wake);
    // The writer leaves within STOP_TOTAL_MS whatever the reader does; a
    // write the system blocks in anyway (a terminal) is left behind.
    for (int i = 0; i < 150 && sink.writer_on.load(std::memory_order_acquire); i++) sleep_ms(10);
    if (sink.writer_on.load(std::memory_order_acquire)) {
        thread_detach(sink.writer);
        return;
    }
    thread_join(sink.writer);
    sink.writer_collect = nullptr;
}

bool log_open_file(const char *path, int argc, char **argv) {
    // Never a blocking open: a FIFO nobody reads would hold up the start.
    if (int err = stderr_reopen(path)) {
        std::fprintf(stderr, "error opening logfile %s: %s\n", path, std::strerror(err));
        return false;
    }
    if (loglevel_plexo >= LOG_INFO || loglevel_stream >= LOG_INFO || loglevel_decode >= LOG_INFO ||
        loglevel_output >= LOG_INFO) {
        char cmdline[512] = "";
        size_t len = 0;
        for (int i = 0; i < argc; i++) {
            size_t wl = std::strlen(argv[i]);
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
