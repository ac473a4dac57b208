/*
 * Checks the ring buffer's arithmetic, storage changes and handling of failed allocation. Most
 * tests put the read and write pointers at chosen offsets and compare the counts the ring derives
 * from them; one instead copies bytes through the ring for two and a half rounds. A ring without
 * storage has a null data pointer and size 0. The allocator is process-wide state, so a test that
 * replaces it has to put the default back before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ring.h"

TEST(Ring, FreshBufferLeavesOneByteFree) {
    RingBuffer b;
    ring_init(b, 16);
    EXPECT_EQ(ring_used(b), 0u);
    EXPECT_EQ(ring_space(b), 15u);
    EXPECT_EQ(ring_cont_write(b), 16u);
    ring_destroy(b);
}

namespace {

struct Ring16 {
    RingBuffer b;
    Ring16() { ring_init(b, 16); }
    ~Ring16() { ring_destroy(b); }
    // Offsets must be 0 to 15, since a position equal to the size is stored as 0. Equal offsets
    // mean an empty ring.
    void at(uint32_t read, uint32_t write) {
        b.read_pos = b.data + read;
        b.write_pos = b.data + write;
    }
};

uint8_t *fail_allocation(size_t) { return nullptr; }

// Fails only for one size, so the fallback to the old size can succeed.
size_t refused_size = 0;
// Compares the exact byte count, so a resize can be refused while the retry at the previous size
// goes through.
uint8_t *refuse_one_size(size_t bytes) { return bytes == refused_size ? nullptr : new uint8_t[bytes]; }

}  // namespace

TEST(Ring, CountsAtPositions) {
    struct Case {
        uint32_t read, write;
        uint32_t used, space, cont_read, cont_write;
    } cases[] = {
        {0, 0, 0, 15, 0, 16}, {10, 4, 10, 5, 6, 6},   // wrapped: writer may fill up to one byte before the reader
        {4, 10, 6, 9, 6, 6},  {0, 15, 15, 0, 15, 1},  // full: the last byte stays free
        {5, 4, 15, 0, 11, 1}, {15, 15, 0, 15, 0, 1},
    };
    Ring16 r;
    for (const Case &c : cases) {
        r.at(c.read, c.write);
        EXPECT_EQ(ring_used(r.b), c.used) << c.read << "," << c.write;
        EXPECT_EQ(ring_space(r.b), c.space) << c.read << "," << c.write;
        EXPECT_EQ(ring_cont_read(r.b), c.cont_read) << c.read << "," << c.write;
        EXPECT_EQ(ring_cont_write(r.b), c.cont_write) << c.read << "," << c.write;
    }
}

TEST(Ring, AdvanceWrapsAtTheEnd) {
    Ring16 r;
    r.at(0, 12);
    ring_advance_write(r.b, 4);
    EXPECT_EQ(r.b.write_pos, r.b.data);
    // Only 2 bytes are unread here, yet 5 are skipped: the test is about the pointer, and 14 + 5 -
    // 16 gives offset 3.
    r.at(14, 0);
    ring_advance_read(r.b, 5);
    EXPECT_EQ(r.b.read_pos, r.b.data + 3);
    ring_advance_read(r.b, 2);
    EXPECT_EQ(r.b.read_pos, r.b.data + 5);
}

TEST(Ring, BytesSurviveAWrappedWriteAndRead) {
    // A writer and reader that copy at most the contiguous span, twice round.
    Ring16 r;
    std::vector<uint8_t> in(40), out;
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i * 7 + 1);
    size_t written = 0;
    for (int step = 0; step < 100 && out.size() < in.size(); step++) {
        // Both limits are needed. In an empty ring at offset 0 the contiguous span is 16 but only
        // 15 bytes may be written; near the end the span is the smaller one.
        uint32_t n = std::min({ring_space(r.b), ring_cont_write(r.b), static_cast<uint32_t>(in.size() - written),
                               static_cast<uint32_t>(5)});
        std::memcpy(r.b.write_pos, in.data() + written, n);
        ring_advance_write(r.b, n);
        written += n;
        uint32_t m = std::min({ring_used(r.b), ring_cont_read(r.b), static_cast<uint32_t>(3)});
        out.insert(out.end(), r.b.read_pos, r.b.read_pos + m);
        ring_advance_read(r.b, m);
    }
    EXPECT_EQ(out, in);
}

TEST(Ring, FlushAndAdjust) {
    RingBuffer b;
    ring_init(b, 2097152);
    ASSERT_NE(b.data, nullptr);
    b.read_pos = b.data + 100;
    b.write_pos = b.data + 300;
    ring_flush(b);
    EXPECT_EQ(ring_used(b), 0u);
    EXPECT_EQ(b.read_pos, b.data);
    b.write_pos = b.data + 300;
    // 2097152 leaves 2 when divided by 6, so the usable size drops by 2 while base_size keeps the
    // allocated size.
    ring_adjust(b, 6);
    EXPECT_EQ(b.size, 2097152u - 2);
    EXPECT_EQ(b.base_size, 2097152u);
    EXPECT_EQ(b.wrap, b.data + b.size);
    EXPECT_EQ(ring_used(b), 0u);
    EXPECT_EQ(ring_space(b), 2097152u - 3);
    // Getting the full size back shows that adjusting starts from base_size, not from the size
    // already reduced.
    ring_adjust(b, 1);
    EXPECT_EQ(b.size, 2097152u);
    ring_destroy(b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.base_size, 0u);
}

TEST(Ring, ResizeFallsBackToTheOldSize) {
    RingBuffer b;
    ring_init(b, 64);
    b.write_pos = b.data + 10;
    ring_resize(b, 128);
    EXPECT_EQ(b.size, 128u);
    EXPECT_EQ(b.base_size, 128u);
    EXPECT_EQ(ring_used(b), 0u);
    EXPECT_EQ(b.wrap, b.data + 128);

    b.write_pos = b.data + 10;
    refused_size = 1u << 20;
    ring_set_allocator(refuse_one_size);
    ring_resize(b, 1u << 20);
    EXPECT_NE(b.data, nullptr);
    EXPECT_EQ(b.size, 128u);
    EXPECT_EQ(ring_used(b), 0u);

    ring_set_allocator(fail_allocation);
    // Now both the new size and the retry at 128 are refused, which leaves no storage.
    ring_resize(b, 256);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);

    ring_init(b, 32);
    EXPECT_EQ(b.data, nullptr);  // allocation failure shows as no storage
    // A null allocator selects the default again, as the successful init below shows.
    ring_set_allocator(nullptr);
    ring_init(b, 32);
    EXPECT_EQ(ring_space(b), 31u);
    ring_destroy(b);
}
