// The ring buffer between threads (core/ring.cpp).
#pragma once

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
