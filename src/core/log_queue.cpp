#include "core/log_queue.h"

#include <atomic>
#include <mutex>

#include "core/platform.h"

namespace {

struct QueuedLine {
    uint64_t at_us;  // clock_us when it was queued
    const char *fmt;
    const char *func;
    int line;
    uint32_t args[LOG_QUEUE_ARGS];
};

// The ring of queued lines (log_queue.h says who may put and drain).
struct LogQueue {
    QueuedLine slots[LOG_QUEUE_SLOTS] = {};
    std::atomic<uint32_t> head{0};  // next slot the producer fills
    std::atomic<uint32_t> tail{0};  // next slot the writer takes
    std::atomic<uint32_t> dropped{0};
    std::mutex drain_lock;  // one drain at a time: the log's writer, a test, the stop
};
CONSTINIT_WITH_MUTEX LogQueue queue;

constexpr uint32_t MS_PER_DAY = 24u * 3600u * 1000u;

// The wall-clock stamp of a moment `ago_ms` before now.
LogStamp stamp_before(uint32_t ago_ms) {
    TimeOfDay t = local_time_of_day();
    uint32_t ms = ((static_cast<uint32_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
    ms = (ms + MS_PER_DAY - ago_ms % MS_PER_DAY) % MS_PER_DAY;
    TimeOfDay then{static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                   static_cast<int>(ms % 1000)};
    return format_stamp(then);
}

}  // namespace

void log_queue_put(const char *fmt, const char *func, int line, const uint32_t (&args)[LOG_QUEUE_ARGS]) {
    uint32_t h = queue.head.load(std::memory_order_relaxed);
    uint32_t t = queue.tail.load(std::memory_order_acquire);
    if (h - t == LOG_QUEUE_SLOTS) {
        queue.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    QueuedLine &q = queue.slots[h % LOG_QUEUE_SLOTS];
    q.at_us = clock_us();
    q.fmt = fmt;
    q.func = func;
    q.line = line;
    for (int i = 0; i < LOG_QUEUE_ARGS; i++) q.args[i] = args[i];
    queue.head.store(h + 1, std::memory_order_seq_cst);
    // An eventfd write (no lock, no allocation), only when the writer waits
    // or is about to: while it writes it takes this line as well.
    log_writer_wake();
}

uint32_t log_queue_waiting() {
    return queue.head.load(std::memory_order_acquire) - queue.tail.load(std::memory_order_acquire);
}

uint32_t log_queue_drain() {
    std::lock_guard<std::mutex> g(queue.drain_lock);
    uint32_t t = queue.tail.load(std::memory_order_relaxed);
    uint32_t h = queue.head.load(std::memory_order_acquire);
    uint32_t written = 0;
    for (; t != h; t++, written++) {
        const QueuedLine &q = queue.slots[t % LOG_QUEUE_SLOTS];
        uint64_t ago_us = clock_us() - q.at_us;
        log_line(q.fmt, stamp_before(static_cast<uint32_t>(ago_us / 1000)).text, q.func, q.line, q.args[0], q.args[1],
                 q.args[2], q.args[3]);
        queue.tail.store(t + 1, std::memory_order_release);
    }
    uint32_t lost = queue.dropped.exchange(0, std::memory_order_relaxed);
    if (lost)
        log_line("%s %s:%d %u queued log lines dropped (queue full)\n", log_stamp().text, __func__, __LINE__, lost);
    return written;
}

// The log's writer takes the queued lines into its buffer before each write.
bool log_queue_start() { return log_writer_start(log_queue_drain); }

void log_queue_stop() {
    log_writer_stop();
    log_queue_drain();
}
