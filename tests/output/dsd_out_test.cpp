// DoP marking, inversion and silence of the DSD frames the device gets.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "core/ring.h"
#include "output/output_api.h"

namespace {

// Index i counts 32-bit halves across frames, two to a frame, so frame 1 has halves 2 and 3.
// memcpy reads them without needing an aligned buffer.
uint32_t half(const uint8_t *frames, int i) {
    uint32_t v;
    std::memcpy(&v, frames + 4 * i, 4);
    return v;
}

void fill(uint8_t *frames, uint32_t count, uint32_t value) {
    for (uint32_t i = 0; i < count * 2; i++) std::memcpy(frames + 4 * i, &value, 4);
}

// The marker is module state that runs on across calls; bring it to 0x05.
void marker_to_05() {
    uint8_t f[8] = {};
    dop_mark(f, 1, false);
    // A 0x05 on the scratch frame means 0xFA is next, so one more frame is marked. If it got 0xFA,
    // 0x05 is already next.
    if (half(f, 0) >> 24 == 0x05) dop_mark(f, 1, false);
}

TEST(DopMark, MarkersAlternateAcrossCallsAndSilence) {
    const struct {
        uint32_t in;
        bool invert;
        uint32_t first, second;
    } cases[] = {
        {0x12345678, false, 0x05345600, 0xFA345600},
        {0x12345678, true, 0x05CBA900, 0xFACBA900},
        {0x69696969, false, 0x05696900, 0xFA696900},
    };
    for (const auto &c : cases) {
        // The marker replaces the top byte, the middle 16 bits stay and the low byte is cleared.
        // Inversion touches only the data: 0x3456 becomes 0xCBA9 under the same marker.
        marker_to_05();
        uint8_t f[16];
        fill(f, 2, c.in);
        dop_mark(f, 2, c.invert);
        EXPECT_EQ(half(f, 0), c.first);
        EXPECT_EQ(half(f, 1), c.first);
        EXPECT_EQ(half(f, 2), c.second);
        EXPECT_EQ(half(f, 3), c.second);
    }
    // One frame per call still alternates.
    marker_to_05();
    uint8_t a[8], b[8];
    dsd_silence(a, 1);
    dsd_silence(b, 1);
    dop_mark(a, 1, false);
    dop_mark(b, 1, false);
    EXPECT_EQ(half(a, 0), 0x05696900u);
    EXPECT_EQ(half(b, 0), 0xFA696900u);
}

TEST(DsdInvertAndSilence, BothHalves) {
    uint8_t f[24];
    dsd_silence(f, 3);
    for (int i = 0; i < 6; i++) EXPECT_EQ(half(f, i), 0x69696969u);
    fill(f, 3, 0x0F00FF01);
    // Three frames are filled but two inverted, so halves 0 to 3 flip and half 4 shows that the
    // count is in frames.
    dsd_invert(f, 2);
    for (int i = 0; i < 4; i++) EXPECT_EQ(half(f, i), 0xF0FF00FEu);
    EXPECT_EQ(half(f, 4), 0x0F00FF01u) << "inverted past the count";
}

TEST(DsdInit, StoresSettings) {
    dsd_init(DOP_S24_3LE, 250);
    // The lock is taken only after dsd_init has returned, and guards reading the shared
    // output_status.
    std::lock_guard<std::mutex> g(outputbuf.lock);
    EXPECT_EQ(output_status.dsd_format_wanted, DOP_S24_3LE);
    EXPECT_EQ(output_status.dsd_delay_ms, 250u);
}

}  // namespace
