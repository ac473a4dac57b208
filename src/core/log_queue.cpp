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

QueuedLine slots[LOG_QUEUE_SLOTS];
std::atomic<uint32_t> head{0};  // next slot the producer fills
std::atomic<uint32_t> tail{0};  // next slot the writer takes
std::atomic<uint32_t> dropped{0};
std::atomic<bool> writer_running{false};
std::atomic<bool> writer_idle{false};  // the writer found the queue empty and waits, or is about to
WakeEvent wake;
Thread writer;
std::mutex drain_lock;  // one writer at a time: the thread, a test, the stop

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

void *writer_main(void *) {
    while (writer_running.load(std::memory_order_acquire)) {
        log_queue_drain();
        // Idle first, then look again: a line queued meanwhile is seen here,
        // or its producer sees the flag and wakes the wait.
        writer_idle.store(true, std::memory_order_seq_cst);
        if (head.load(std::memory_order_seq_cst) == tail.load(std::memory_order_relaxed)) event_wait(wake, -1);
        writer_idle.store(false, std::memory_order_relaxed);
    }
    return nullptr;
}

}  // namespace

void log_queue_put(const char *fmt, const char *func, int line, const uint32_t (&args)[LOG_QUEUE_ARGS]) {
    uint32_t h = head.load(std::memory_order_relaxed);
    uint32_t t = tail.load(std::memory_order_acquire);
    if (h - t == LOG_QUEUE_SLOTS) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    QueuedLine &q = slots[h % LOG_QUEUE_SLOTS];
    q.at_us = clock_us();
    q.fmt = fmt;
    q.func = func;
    q.line = line;
    for (int i = 0; i < LOG_QUEUE_ARGS; i++) q.args[i] = args[i];
    head.store(h + 1, std::memory_order_seq_cst);
    // An eventfd write (no lock, no allocation), only when the writer waits
    // or is about to: while it writes it takes this line as well.
    if (writer_idle.load(std::memory_order_seq_cst) && writer_idle.exchange(false)) event_signal(wake);
}

uint32_t log_queue_waiting() { return head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire); }

uint32_t log_queue_drain() {
    std::lock_guard<std::mutex> g(drain_lock);
    uint32_t t = tail.load(std::memory_order_relaxed);
    uint32_t h = head.load(std::memory_order_acquire);
    uint32_t written = 0;
    for (; t != h; t++, written++) {
        const QueuedLine &q = slots[t % LOG_QUEUE_SLOTS];
        uint64_t ago_us = clock_us() - q.at_us;
        log_line(q.fmt, stamp_before(static_cast<uint32_t>(ago_us / 1000)).text, q.func, q.line, q.args[0], q.args[1],
                 q.args[2], q.args[3]);
        tail.store(t + 1, std::memory_order_release);
    }
    uint32_t lost = dropped.exchange(0, std::memory_order_relaxed);
    if (lost)
        log_line("%s %s:%d %u queued log lines dropped (queue full)\n", log_stamp().text, __func__, __LINE__, lost);
    return written;
}

bool log_queue_start() {
    if (!event_valid(wake) && !event_create(wake)) return false;
    writer_running.store(true, std::memory_order_release);
    if (thread_start(writer, writer_main, nullptr, 64 * 1024, "log")) return true;
    writer_running.store(false, std::memory_order_release);
    return false;
}

void log_queue_stop() {
    // The event stays: a backend thread left running may still signal it.
    if (writer_running.exchange(false, std::memory_order_acq_rel)) {
        event_signal(wake);
        thread_join(writer);
    }
    log_queue_drain();
}
