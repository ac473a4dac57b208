// Ogg Vorbis: files made by oggenc, compared bit for bit with oggdec's
// 16-bit output, plus chains, refusals, cut streams and the public vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "support/codec_harness.h"
#include "support/lossy_media.h"
#include "support/media.h"

namespace {

using lossy::Bytes;
using lossy::quote;

CodecEntry *vorbis() {
    static CodecEntry *entry = test_codec("ogg");
    return entry;
}

// Slot 0 keeps the harness default, and slot 1 adds the 48000 that half of the bit-for-bit cases
// use.
CodecRunOptions rates() {
    CodecRunOptions o;
    o.supported_rates[1] = 48000;
    return o;
}

CodecRun decode(const Bytes &in, const CodecRunOptions &opts = rates()) {
    // The four format codes are zero because an Ogg Vorbis stream carries its own channel count
    // and rate.
    return run_codec(vorbis(), in, 0, 0, 0, 0, opts);
}

// The same run with the log captured at debug level.
CodecRun decode_logged(const Bytes &in, std::string *log) {
    LogLevel saved = loglevel_decode;
    // The level is a global, so it is raised only for this run and put back afterwards. Otherwise
    // later tests would log at debug level too.
    loglevel_decode = LOG_DEBUG;
    testing::internal::CaptureStderr();
    CodecRun run = decode(in);
    *log = testing::internal::GetCapturedStderr();
    loglevel_decode = saved;
    return run;
}

// Writes a generated source to a temporary WAV and returns the bytes oggenc makes of it. A
// different base gives a different source, which lets the chain test notice links played in the
// wrong order.
Bytes oggenc(int channels, uint32_t rate, uint32_t frames, double base = 330.0) {
    std::string wav = lossy::temp_path(".wav"), out = lossy::temp_path(".ogg");
    lossy::write_wav(wav, lossy::make_source(frames, channels, rate, base), channels, rate);
    return lossy::make_with("oggenc -Q -q 4 -o " + quote(out) + " " + quote(wav), out);
}

// oggdec's 16-bit samples as player frames (mono on both sides).
std::vector<int32_t> oggdec_frames(const Bytes &ogg) {
    std::string in = lossy::temp_path(".ogg"), out = lossy::temp_path(".wav");
    write_file(in, ogg);
    // A failed oggdec gives an empty result, so the size checks in the callers fail instead of
    // comparing against nothing.
    if (run_command("oggdec -Q -b 16 -o " + quote(out) + " " + quote(in)) != 0) return {};
    int channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> pcm = lossy::read_wav(out, &channels, &rate);
    std::vector<int32_t> frames;
    // The test for channels > 0 keeps the loop from standing still if no channel count was read,
    // and the bound drops an incomplete last frame.
    for (size_t i = 0; channels > 0 && i + channels <= pcm.size(); i += channels) {
        // Takes the first and the last channel of each frame, which are the same sample in mono.
        // Each moves to the top 16 bits through an unsigned type, so negative values shift
        // cleanly: -2 becomes 0xFFFE0000.
        frames.push_back(static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(pcm[i])) << 16));
        frames.push_back(
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(pcm[i + channels - 1])) << 16));
    }
    return frames;
}

class Vorbis : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("oggenc") || !have_tool("oggdec")) GTEST_SKIP() << "oggenc/oggdec are not installed";
    }
};

TEST_F(Vorbis, MatchesOggdecBitForBit) {
    struct Case {
        int channels;
        uint32_t rate;
    };
    for (Case c : {Case{1, 44100}, Case{2, 44100}, Case{1, 48000}, Case{2, 48000}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.rate));
        // An odd length cannot fall on a Vorbis block boundary, so the decoder has to trim the end
        // to the exact frame.
        Bytes ogg = oggenc(c.channels, c.rate, 70001);
        ASSERT_FALSE(ogg.empty());
        CodecRun run = decode(ogg);
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{c.rate});
        std::vector<int32_t> ref = oggdec_frames(ogg);
        ASSERT_EQ(ref.size(), 70001u * 2);
        EXPECT_TRUE(run.samples == ref);
        if (c.channels == 1) {
            for (size_t i = 0; i < run.samples.size(); i += 2) ASSERT_EQ(run.samples[i], run.samples[i + 1]);
        }
    }
}

// Widening in place in the processing buffer gives what direct output gives,
// and a small ring fed in pieces changes nothing either.
TEST_F(Vorbis, ProcessingBufferAndSmallRingGiveTheSameSamples) {
    for (int channels : {1, 2}) {
        Bytes ogg = oggenc(channels, 44100, 30000);
        CodecRun direct = run_codec(vorbis(), ogg, 0, 0, 0, 0);
        CodecRunOptions p;
        p.processing = true;
        // Also the upper bound for the frames of each step, checked below.
        p.in_frames = 700;
        CodecRun processed = run_codec(vorbis(), ogg, 0, 0, 0, 0, p);
        ASSERT_EQ(direct.result, DECODE_DONE);
        EXPECT_EQ(processed.samples, direct.samples);
        for (uint32_t n : processed.step_frames) EXPECT_LE(n, 700u);

        CodecRunOptions small = rates();
        // Two pieces of 4500 nearly fill this ring, so the decoder must work through data that
        // keeps wrapping.
        small.streambuf_size = 9001;
        small.feed_chunk = 4500;
        CodecRun pieces = decode(ogg, small);
        EXPECT_EQ(pieces.result, DECODE_DONE);
        EXPECT_EQ(pieces.samples, direct.samples);
    }
}

TEST_F(Vorbis, ChainedLinksPlayOneAfterAnother) {
    // The middle link is mono between two stereo ones, so the channel count changes twice while
    // the rate stays the same.
    Bytes a = oggenc(2, 44100, 20000), b = oggenc(1, 44100, 15000, 600.0), c = oggenc(2, 44100, 10000, 900.0);
    Bytes chain = a;
    chain.insert(chain.end(), b.begin(), b.end());
    chain.insert(chain.end(), c.begin(), c.end());
    CodecRun run = decode(chain);
    EXPECT_EQ(run.result, DECODE_DONE);
    // The links count as one track: the later ones must not report a new start.
    EXPECT_EQ(run.track_rates.size(), 1u);
    std::vector<int32_t> want = oggdec_frames(a), wb = oggdec_frames(b), wc = oggdec_frames(c);
    want.insert(want.end(), wb.begin(), wb.end());
    want.insert(want.end(), wc.begin(), wc.end());
    ASSERT_EQ(want.size(), 45000u * 2);
    EXPECT_TRUE(run.samples == want);
}

TEST_F(Vorbis, RefusalsAndEnds) {
    std::string log;
    Bytes six = oggenc(6, 44100, 10000);
    ASSERT_FALSE(six.empty());
    CodecRun run = decode_logged(six, &log);
    EXPECT_EQ(run.result, DECODE_FAILED);
    EXPECT_TRUE(run.samples.empty());
    EXPECT_NE(log.find("too many channels: 6"), std::string::npos);

    Bytes ogg = oggenc(2, 44100, 200000);
    std::vector<int32_t> full = oggdec_frames(ogg);
    // Half the file plus 77 bytes, taken without regard to Ogg pages, so the stream will usually
    // break off inside one.
    Bytes cut(ogg.begin(), ogg.begin() + ogg.size() / 2 + 77);
    run = decode_logged(cut, &log);
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_NE(log.find("partial decode"), std::string::npos) << log;
    ASSERT_GT(run.samples.size(), 0u);
    ASSERT_LT(run.samples.size(), full.size());
    // This form of std::equal reads as many samples from full as run has, which the size check
    // above makes valid. What was decoded before the cut must match the start of the whole file.
    EXPECT_TRUE(std::equal(run.samples.begin(), run.samples.end(), full.begin()));

    // Not Vorbis at all: an error (STMn), not a track that ended.
    Bytes junk(10000, 0x5A);
    run = decode_logged(junk, &log);
    EXPECT_EQ(run.result, DECODE_FAILED);
    EXPECT_NE(log.find("open_callbacks error: "), std::string::npos);
}

TEST_F(Vorbis, PublicVectors) {
    std::string dir = testdata_dir();
    if (dir.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    dir += "/fate-subset/vorbis/";
    // Absent files are passed over one by one, so this count keeps the test from succeeding
    // without having decoded anything.
    int checked = 0;
    for (const char *name :
         {"1.0-test_small.ogg", "1.0.1-test_small.ogg", "beta3-test_small.ogg", "chain-test1_small.ogg",
          "chain-test2_small.ogg", "highrate-test_small.ogg", "lsp-test_small.ogg", "mono_small.ogg", "moog_small.ogg",
          "rc3-test_small.ogg", "sleepzor_small.ogg", "test-short2_small.ogg"}) {
        SCOPED_TRACE(name);
        Bytes ogg = read_file(dir + name);
        if (ogg.empty()) continue;
        CodecRunOptions opts = rates();
        opts.supported_rates[2] = 32000;
        opts.supported_rates[3] = 22050;
        opts.supported_rates[4] = 11025;
        opts.supported_rates[5] = 8000;
        opts.supported_rates[6] = 96000;
        CodecRun run = decode(ogg, opts);
        // These are cut at 100000 bytes: they end like any cut stream.
        EXPECT_EQ(run.result, DECODE_DONE);
        // There is no reference output here; the vectors only have to open, give samples and end
        // normally.
        EXPECT_GT(run.samples.size(), 0u);
        checked++;
    }
    EXPECT_GT(checked, 0);
    Bytes six = read_file(dir + "6.ogg");
    // This file is optional and does not count towards checked. If present, it must be refused.
    if (!six.empty()) {
        EXPECT_EQ(decode(six).result, DECODE_FAILED);
    }
}

}  // namespace
