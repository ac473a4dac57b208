#include <gtest/gtest.h>

#include "output/mixer.h"

namespace {

// The server's 16.16 volume on a control's dB range, in hundredths of a dB.
TEST(MixerMapping, GainToTheControlsDecibels) {
    const struct {
        int32_t gain;
        long min_cb, max_cb, want;
    } cases[] = {
        {0x10000, -12750, 0, 0},    // full volume is the top of a -127.5..0 dB control
        {0x8000, -12750, 0, -602},  // half the amplitude
        {0x1000, -12750, 0, -2408},
        {1, -12750, 0, -9633},   // the smallest step above silence
        {1, -5000, 0, -5000},    // below the control's range: its minimum
        {0, -12750, 0, -12750},  // silence
        {-5, -12750, 0, -12750},
        {0x20000, -10000, 600, 0},      // never above 0 dB, even where the control goes higher
        {0x10000, -10000, -300, -300},  // a control that tops out below 0 dB: its top
        {0x8000, -10000, -300, -602},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mixer_gain_to_centibel(c.gain, c.min_cb, c.max_cb), c.want)
            << c.gain << " on " << c.min_cb << ".." << c.max_cb;
}

}  // namespace
