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

// An endpoint's range is in dB and its ends need not be whole hundredths:
// the level stays inside it.
TEST(MixerMapping, GainToTheEndpointsDecibels) {
    const struct {
        int32_t gain;
        double min_db, max_db, want;
    } cases[] = {
        {0x8000, -100.0, 0.0, -6.02},                                     // Wine's endpoint range
        {0, -100.0, 0.0, -100.0},       {1, -63.999, 0.0, -63.99},        // not below a minimum between hundredths
        {0, -63.999, 0.0, -63.99},      {0x10000, -96.0, -0.005, -0.01},  // not above a maximum between hundredths
        {0x20000, -65.25, 12.0, 0.0},                                     // never above 0 dB
        {0x1000, -65.25, 12.0, -24.08},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(mixer_gain_to_endpoint_db(c.gain, c.min_db, c.max_db), c.want)
            << c.gain << " on " << c.min_db << ".." << c.max_db;
}

}  // namespace
