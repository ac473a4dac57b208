// The ring buffer between threads (core/ring.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

struct RingBuffer {
    uint8_t *data = nullptr;
    uint8_t *read_pos = nullptr;
    uint8_t *write_pos = nullptr;
    uint8_t *wrap = nullptr;
    uint32_t size = 0;
    uint32_t base_size = 0;
    std::mutex lock;
    std::atomic<int> urgent{0};          // threads waiting in ring_lock_urgent
    std::unique_ptr<uint8_t[]> storage;  // owns `data`
};

// Allocation used by the ring (nullptr = failure); tests replace it to
// simulate exhaustion, nullptr puts back the ring's own.
void ring_set_allocator(uint8_t *(*allocate)(size_t bytes));

void ring_init(RingBuffer &buf, uint32_t size);
void ring_destroy(RingBuffer &buf);
void ring_flush(RingBuffer &buf);
void ring_adjust(RingBuffer &buf, uint32_t modulus);
// The following expect the caller to hold buf.lock.
uint32_t ring_used(const RingBuffer &buf);
uint32_t ring_space(const RingBuffer &buf);
uint32_t ring_cont_read(const RingBuffer &buf);
uint32_t ring_cont_write(const RingBuffer &buf);
void ring_advance_read(RingBuffer &buf, uint32_t by);
void ring_advance_write(RingBuffer &buf, uint32_t by);
void ring_resize(RingBuffer &buf, uint32_t size);

// The lock is not fair: a thread that takes it again and again (a decoder
// walking endless small boxes) can keep a waiter out for milliseconds. A
// thread that must not wait so (the control loop) takes it here, and such
// loops leave the lock alone while ring_urgent says someone does.
std::unique_lock<std::mutex> ring_lock_urgent(RingBuffer &buf);
inline bool ring_urgent(const RingBuffer &buf) { return buf.urgent.load(std::memory_order_relaxed) != 0; }
