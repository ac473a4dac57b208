// MP3 decoding with libmpg123 in feed mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/decode_api.h"
#include "decode/mpeg.h"
#include "output/output_api.h"
#include "support/codec_harness.h"
#include "support/media.h"
#include "support/mp3_media.h"

namespace {

using namespace mp3test;

// The codec entry is looked up once and shared by the whole file, so a setting changed through it
// outlasts the test that changed it unless it is put back.
CodecEntry *mpg() {
    static CodecEntry *entry = test_codec("mpg");
    return entry;
}

// Six 16-bit samples fill the first 12 bytes of a 24-byte buffer and are widened in place, so
// output overlaps input that is still to be read. Each value moves to the upper half of its word:
// 0x1234 becomes 0x12340000 and -1 becomes 0xFFFF0000, with the low half zero.
TEST(MpgWiden, SixteenBitSamplesBecomeLeftJustified32Bit) {
    const int16_t in[] = {-32768, 32767, 0, 1, -1, 0x1234};
    const uint32_t expect[] = {0x80000000, 0x7FFF0000, 0, 0x10000, 0xFFFF0000, 0x12340000};
    uint8_t buf[sizeof expect];
    std::memcpy(buf, in, sizeof in);
    mpg_widen(buf, 6);
    for (int i = 0; i < 6; i++) {
        uint32_t v;
        std::memcpy(&v, buf + 4 * i, 4);
        EXPECT_EQ(v, expect[i]) << i;
    }
}

class MpgTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("lame") || !have_tool("ffmpeg")) GTEST_SKIP() << "lame or ffmpeg not installed";
    }
    // Runs even when an ASSERT leaves the test early, so forced 16-bit output cannot leak into the
    // next test through the shared entry.
    void TearDown() override { mpg_force_short_samples(*mpg(), false); }
};

// The library's own decode of a LAME file agrees with an independent
// decoder, sample count included; mono comes out on both channels.
TEST_F(MpgTest, LameFileMatchesReferenceDecode) {
    // Neither length is a multiple of the 1152 samples in an MPEG-1 Layer III frame (44421 / 1152
    // is about 38.6), so the encoder has to pad, and equal sample counts show that both decoders
    // treat the padding alike.
    const struct {
        uint32_t frames, rate;
        int channels;
    } cases[] = {{44100 + 321, 44100, 2}, {48000 * 2, 48000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch");
        std::vector<int16_t> src = make_source(c.frames, c.channels, c.rate);
        Bytes mp3 = lame_encode(src, c.channels, c.rate, "-b 160");
        ASSERT_FALSE(mp3.empty());
        CodecRunOptions o;
        o.supported_rates[1] = 48000;
        CodecRun run = run_codec(mpg(), mp3, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        ASSERT_EQ(run.track_rates.size(), 1u);
        EXPECT_EQ(run.track_rates[0], c.rate);

        std::string path = test_temp_dir() + "/mpg-ref.mp3";
        write_file(path, mp3);
        std::vector<int32_t> ref = reference_decode_s32(path);
        EXPECT_EQ(run.samples.size(), ref.size());
        EXPECT_GT(snr_db(run.samples, ref), 60.0);
        if (c.channels == 1) {
            bool equal = true;
            // Folding the result into one flag gives a single failure rather than one for each
            // differing frame.
            for (size_t i = 0; i + 1 < run.samples.size(); i += 2) equal &= run.samples[i] == run.samples[i + 1];
            EXPECT_TRUE(equal);
        }
    }
}

CodecRun drive_open(const Bytes &input, const CodecRunOptions &o = {}) {
    return run_codec(mpg(), input, '?', '?', '?', '?', o);
}

// The first step only feeds the library; audio starts once the format is known.
TEST_F(MpgTest, FirstStepOfATrackDecodesNothing) {
    std::vector<int16_t> src = make_source(30000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    CodecRun d = drive_open(mp3);
    EXPECT_EQ(d.result, DECODE_DONE);
    // Guards the index below and makes sure that steps follow the silent first one.
    ASSERT_GE(d.step_frames.size(), 3u);
    EXPECT_EQ(d.step_frames[0], 0u);
    EXPECT_GT(d.samples.size(), 0u);
    EXPECT_EQ(d.track_rate, 44100u);
}

// 16-bit output widened in place gives the 32-bit output to within one
// 16-bit step; the processing buffer takes at most 4096 frames a step.
TEST_F(MpgTest, SixteenBitOutputAndProcessingMode) {
    std::vector<int16_t> src = make_source(40000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    CodecRun wide = drive_open(mp3);
    ASSERT_EQ(wide.result, DECODE_DONE);

    mpg_force_short_samples(*mpg(), true);
    CodecRun narrow = drive_open(mp3);
    // Reset here and not only in TearDown, because the staged run below must produce 32-bit output
    // to equal the wide run exactly.
    mpg_force_short_samples(*mpg(), false);
    EXPECT_EQ(narrow.result, DECODE_DONE);
    ASSERT_EQ(narrow.samples.size(), wide.samples.size());
    bool close = true, low_clear = true;
    for (size_t i = 0; i < wide.samples.size(); i++) {
        // The subtraction is done in long long since the difference of two 32-bit samples can
        // overflow 32 bits. 0x10000 is one 16-bit step once samples are left-justified.
        close &= std::llabs(static_cast<long long>(narrow.samples[i]) - wide.samples[i]) <= 0x10000;
        // Zero low halves show that the 16-bit path was really taken; without this check, a switch
        // with no effect would pass the closeness test.
        low_clear &= (narrow.samples[i] & 0xFFFF) == 0;
    }
    EXPECT_TRUE(close);
    EXPECT_TRUE(low_clear);

    CodecRunOptions o;
    o.processing = true;
    // Sizes the buffer from the codec's own minimum space, converted from bytes to frames.
    o.in_frames = mpg()->min_space / FRAME_BYTES;
    CodecRun staged = drive_open(mp3, o);
    EXPECT_EQ(staged.result, DECODE_DONE);
    EXPECT_LE(*std::max_element(staged.step_frames.begin(), staged.step_frames.end()), 4096u);
    EXPECT_TRUE(staged.samples == wide.samples);
}

TEST_F(MpgTest, UndecodableAndMalformedInputEnds) {
    std::vector<int16_t> src = make_source(20000, 2, 44100);
    // With -t lame leaves out its info tag, so the stream carries no encoder delay or padding
    // values for a decoder to trim by.
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128 -t");
    ASSERT_FALSE(mp3.empty());
    CodecRun plain = run_codec(mpg(), mp3, '?', '?', '?', '?');
    ASSERT_EQ(plain.result, DECODE_DONE);

    Bytes tail = mp3;
    // The tail cannot imitate a frame header: in this sequence 0xFF is always followed by 0x24,
    // while an MPEG sync needs the top three bits of the second byte set.
    for (int i = 0; i < 3000; i++) tail.push_back(static_cast<uint8_t>(i * 37 + 11));
    CodecRun run = run_codec(mpg(), tail, '?', '?', '?', '?');
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_GE(run.samples.size(), plain.samples.size());
    EXPECT_TRUE(std::equal(plain.samples.begin(), plain.samples.end(), run.samples.begin()));

    Bytes half(mp3.begin(), mp3.begin() + mp3.size() / 2 + 77);
    Bytes garbage(50000);
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    Bytes empty;
    // A truncated file, noise and no input at all must each end as a finished track, not as a
    // failure, and yield no more samples than the whole file did.
    for (const Bytes *in : {&half, &garbage, &empty}) {
        CodecRunOptions o;
        o.max_steps = 20000;
        CodecRun r = run_codec(mpg(), *in, '?', '?', '?', '?', o);
        EXPECT_EQ(r.result, DECODE_DONE) << in->size() << " bytes";
        EXPECT_LE(r.samples.size(), plain.samples.size());
    }
}

}  // namespace
