/*
 * Implements a byte ring over one heap block that comes from a replaceable allocator. Callers ask
 * for the used or free total and the contiguous stretch, copy the bytes themselves and then
 * advance the matching position, all under one hold of buf.lock. Flush and adjust take that lock
 * themselves, so calling them with it held would deadlock.
 */
#include <new>

#include "core/ring.h"

static uint8_t *default_allocate(size_t bytes) { return new (std::nothrow) uint8_t[bytes]; }

static uint8_t *(*ring_allocate)(size_t bytes) = default_allocate;

void ring_set_allocator(uint8_t *(*allocate)(size_t bytes)) { ring_allocate = allocate ? allocate : default_allocate; }

static void set_storage(RingBuffer &buf, uint8_t *mem, uint32_t size) {
    buf.storage.reset(mem);
    buf.data = mem;
    buf.read_pos = buf.write_pos = mem;
    buf.wrap = mem ? mem + size : nullptr;
    buf.size = buf.base_size = mem ? size : 0;
}

void ring_init(RingBuffer &buf, uint32_t size) { set_storage(buf, ring_allocate(size), size); }

void ring_destroy(RingBuffer &buf) {
    if (buf.data) set_storage(buf, nullptr, 0);
}

std::unique_lock<std::mutex> ring_lock_urgent(RingBuffer &buf) {
    // Raised before blocking and lowered once the lock is held, so ring_urgent is true only while
    // someone still waits.
    buf.urgent.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> g(buf.lock);
    buf.urgent.fetch_sub(1, std::memory_order_relaxed);
    return g;
}

void ring_flush(RingBuffer &buf) {
    std::lock_guard<std::mutex> g(buf.lock);
    buf.read_pos = buf.write_pos = buf.data;
}

// Drops the contents and cuts the size to a multiple of modulus, which must not be 0. Starting
// from base_size keeps repeated calls from shrinking it further: 1000 bytes with modulus 12 give
// 83 * 12 = 996.
void ring_adjust(RingBuffer &buf, uint32_t modulus) {
    std::lock_guard<std::mutex> g(buf.lock);
    buf.size = buf.base_size / modulus * modulus;
    buf.read_pos = buf.write_pos = buf.data;
    buf.wrap = buf.data + buf.size;
}

uint32_t ring_used(const RingBuffer &buf) {
    if (buf.write_pos >= buf.read_pos) return static_cast<uint32_t>(buf.write_pos - buf.read_pos);
    return buf.size - static_cast<uint32_t>(buf.read_pos - buf.write_pos);
}

// One byte stays free, since equal positions mean empty.
uint32_t ring_space(const RingBuffer &buf) { return buf.size - ring_used(buf) - 1; }

uint32_t ring_cont_read(const RingBuffer &buf) {
    if (buf.write_pos >= buf.read_pos) return static_cast<uint32_t>(buf.write_pos - buf.read_pos);
    return static_cast<uint32_t>(buf.wrap - buf.read_pos);
}

// May exceed ring_space by that free byte, so writers take the smaller: size 8, read at 0, write
// at 5 gives 3 here, 2 there.
uint32_t ring_cont_write(const RingBuffer &buf) {
    if (buf.write_pos >= buf.read_pos) return static_cast<uint32_t>(buf.wrap - buf.write_pos);
    return static_cast<uint32_t>(buf.read_pos - buf.write_pos);
}

void ring_advance_read(RingBuffer &buf, uint32_t by) {
    buf.read_pos += by;
    if (buf.read_pos >= buf.wrap) buf.read_pos -= buf.size;
}

void ring_advance_write(RingBuffer &buf, uint32_t by) {
    buf.write_pos += by;
    if (buf.write_pos >= buf.wrap) buf.write_pos -= buf.size;
}

// Frees the old block first, so the two never need memory together; the contents are lost even
// when the old size is restored.
void ring_resize(RingBuffer &buf, uint32_t size) {
    uint32_t old = buf.size;
    set_storage(buf, nullptr, 0);
    uint8_t *mem = ring_allocate(size);
    if (mem) {
        set_storage(buf, mem, size);
        return;
    }
    mem = ring_allocate(old);
    set_storage(buf, mem, mem ? old : 0);
}
