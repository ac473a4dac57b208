// Ogg Opus: files made by opusenc, compared with opusdec's 48 kHz output and
// with the library's own decoding; every track is announced at 48000 Hz.
#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "support/codec_harness.h"
#include "support/lossy_media.h"
#include "support/media.h"

namespace {

using lossy::Bytes;
using lossy::quote;

CodecEntry *opus() {
    static CodecEntry *entry = test_codec("ops");
    return entry;
}

// Runs the codec with 48000 Hz as the first supported rate. When a log string is passed, the
// decode log level is raised to debug and stderr is captured for the run, then the level is
// restored.
CodecRun decode(const Bytes &in, std::string *log = nullptr) {
    CodecRunOptions opts;
    opts.supported_rates[0] = 48000;
    LogLevel saved = loglevel_decode;
    if (log) {
        loglevel_decode = LOG_DEBUG;
        testing::internal::CaptureStderr();
    }
    CodecRun run = run_codec(opus(), in, 0, 0, 0, 0, opts);
    if (log) {
        *log = testing::internal::GetCapturedStderr();
        // The level is global, so leaving it at debug would affect every later decode.
        loglevel_decode = saved;
    }
    return run;
}

// The encoder works on files, so the samples go through a temporary WAV and the result is read
// back as bytes.
Bytes opusenc(const std::vector<int16_t> &pcm, int channels, uint32_t rate) {
    std::string wav = lossy::temp_path(".wav"), out = lossy::temp_path(".opus");
    lossy::write_wav(wav, pcm, channels, rate);
    return lossy::make_with("opusenc --quiet --bitrate 160 " + quote(wav) + " " + quote(out), out);
}

// opusdec at 48 kHz without dither: interleaved samples and channel count.
std::vector<int16_t> opusdec(const Bytes &file, int *channels) {
    std::string in = lossy::temp_path(".opus"), out = lossy::temp_path(".wav");
    write_file(in, file);
    // On failure the channel count is left untouched. Callers therefore start it at 0 and check it
    // before dividing by it.
    if (run_command("opusdec --quiet --rate 48000 --no-dither " + quote(in) + " " + quote(out) + " 2>/dev/null") != 0)
        return {};
    uint32_t rate = 0;
    return lossy::read_wav(out, channels, &rate);
}

// The library's own float decoding of a whole file, as stereo 32-bit frames.
std::vector<int32_t> library_decode(const Bytes &file) {
    int err = 0;
    // The library reads from the caller's bytes without copying them, so the file must outlive
    // this handle; op_free releases it on each return path.
    std::unique_ptr<OggOpusFile, void (*)(OggOpusFile *)> of(op_open_memory(file.data(), file.size(), &err), op_free);
    std::vector<int32_t> out;
    if (!of) return out;
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can be, here with room for two
    // channels.
    std::vector<float> buf(5760 * 2);
    int link = -1, r;
    // The return value counts samples per channel. Zero at the end and a negative error both stop
    // the loop, so an error shows up only as a shorter result.
    while ((r = op_read_float(of.get(), buf.data(), static_cast<int>(buf.size()), &link)) > 0) {
        // Asked again after each read, because a chained file can change its channel count from
        // one link to the next.
        int channels = op_head(of.get(), link)->channel_count;
        auto step = static_cast<size_t>(channels);
        for (size_t i = 0; i < static_cast<size_t>(r); i++) {
            out.push_back(float_to_s32(buf[i * step]));
            // The last channel of the frame serves as the right one: index 1 for stereo, index 0
            // for mono, which puts the single channel on both sides.
            out.push_back(float_to_s32(buf[i * step + step - 1]));
        }
    }
    return out;
}

// The first page's header packet with another output gain (Q7.8 dB), and
// the page's checksum made again.
Bytes with_gain(Bytes file, int16_t gain) {
    // Byte 26 of an Ogg page counts its segments and the size table starts at 27, so the packet
    // follows the table. With one segment the packet starts at 28 and the gain, at offset 16 of
    // the header packet, lies in bytes 44 and 45, low byte first. A gain of -1536 (-6 dB) is
    // stored as 00 FA.
    const size_t segments = file[26], head = 27 + segments;
    file[head + 16] = static_cast<uint8_t>(gain & 0xff);
    file[head + 17] = static_cast<uint8_t>((gain >> 8) & 0xff);
    size_t page = head;
    // The segment sizes add up to the packet data, which gives the end of the page. Only this
    // first page is covered by the checksum.
    for (size_t i = 0; i < segments; i++) page += file[27 + i];
    // Ogg computes the checksum with its own field set to zero, so the old value must be cleared
    // before the loop.
    for (size_t i = 22; i < 26; i++) file[i] = 0;
    uint32_t crc = 0;
    for (size_t i = 0; i < page; i++) {
        crc ^= static_cast<uint32_t>(file[i]) << 24;
        // This CRC starts at zero, takes the highest bit first and has no final inversion, so a
        // common reflected CRC-32 routine would give a checksum that the library rejects.
        for (int b = 0; b < 8; b++) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    for (size_t i = 0; i < 4; i++) file[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return file;
}

class Opus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("opusenc") || !have_tool("opusdec")) GTEST_SKIP() << "opusenc/opusdec are not installed";
    }
};

TEST_F(Opus, DecodesAt48kWhateverTheInputRate) {
    struct Case {
        int channels;
        uint32_t rate;
    };
    for (Case c : {Case{2, 44100}, Case{1, 44100}, Case{2, 48000}, Case{1, 16000}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.rate));
        // The odd 123 frames keep the length off a whole number of packets, so the end of the
        // stream has to be trimmed.
        uint32_t frames = c.rate * 2 + 123;
        std::vector<int16_t> src = lossy::make_source(frames, c.channels, c.rate);
        Bytes file = opusenc(src, c.channels, c.rate);
        ASSERT_FALSE(file.empty());
        CodecRun run = decode(file);
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{48000});

        // Within 20 ms of the source's length.
        double seconds = static_cast<double>(run.samples.size()) / 2 / 48000;
        EXPECT_NEAR(seconds, static_cast<double>(frames) / c.rate, 0.020);

        int ref_channels = 0;
        std::vector<int16_t> ref = opusdec(file, &ref_channels);
        // Must stop the test on a mismatch: if opusdec failed the count is still 0, and the next
        // line divides by it.
        ASSERT_EQ(ref_channels, c.channels);
        ASSERT_EQ(ref.size() / ref_channels, run.samples.size() / 2);
        for (int ch = 0; ch < c.channels; ch++) {
            // For a mono file only the left side is compared here; the loop below then requires
            // the right side to be identical.
            std::vector<double> got = ch ? lossy::right_of(run.samples) : lossy::left_of(run.samples);
            EXPECT_GT(lossy::snr_db(lossy::channel_of(ref, ref_channels, ch), got), 60.0) << "channel " << ch;
        }
        if (c.channels == 1) {
            for (size_t i = 0; i < run.samples.size(); i += 2) ASSERT_EQ(run.samples[i], run.samples[i + 1]);
        }
        // Only this case can be matched against the source directly, since at the other rates the
        // source and the 48 kHz output do not line up sample for sample.
        if (c.rate == 48000) {
            lossy::Match m = lossy::best_match(lossy::channel_of(src, c.channels, 0), lossy::left_of(run.samples), 0);
            EXPECT_GT(m.corr, 0.95);
        }
    }
}

// The codec decodes the packets itself: sample for sample what the library
// gives, across a chain's links (each starting afresh) and with a header gain.
TEST_F(Opus, SamplesAreTheLibrarysOwn) {
    Bytes st = opusenc(lossy::make_source(30000, 2, 48000), 2, 48000);
    Bytes st2 = opusenc(lossy::make_source(25000, 2, 48000, 300.0), 2, 48000);
    Bytes mono = opusenc(lossy::make_source(20000, 1, 48000, 700.0), 1, 48000);
    // An Ogg chain is simply whole files placed end to end, so joining the bytes is enough.
    auto chain = [](const std::vector<Bytes> &links) {
        Bytes all;
        for (const Bytes &l : links) all.insert(all.end(), l.begin(), l.end());
        return all;
    };
    struct Case {
        const char *name;
        Bytes file;
    };
    // The mixed chain changes the channel count twice, and the last case shows that one link's
    // gain does not carry over into the next. Gains are in 1/256 dB, so -6 dB is -1536.
    const Case cases[] = {
        {"stereo", st},
        {"mono", mono},
        {"stereo then stereo", chain({st, st2})},
        {"stereo, mono, stereo", chain({st, mono, st2})},
        {"gain -6 dB", with_gain(st, -6 * 256)},
        {"gain +3 dB then none", chain({with_gain(st, 3 * 256), st2})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> want = library_decode(c.file);
        ASSERT_FALSE(want.empty());
        CodecRun run = decode(c.file);
        EXPECT_EQ(run.result, DECODE_DONE);
        ASSERT_EQ(run.samples.size(), want.size());
        size_t differ = 0;
        // Counting the differences reports one figure instead of a failure for each sample.
        for (size_t i = 0; i < want.size(); i++) differ += run.samples[i] != want[i];
        EXPECT_EQ(differ, 0u);
    }
}

TEST_F(Opus, ProcessingBufferGivesTheSameSamples) {
    Bytes file = opusenc(lossy::make_source(48000, 2, 48000), 2, 48000);
    CodecRun direct = run_codec(opus(), file, 0, 0, 0, 0);
    CodecRunOptions p;
    p.processing = true;
    // 500 frames is less than the 960 in a 20 ms packet, so such a packet has to be spread over
    // several steps without losing or repeating samples.
    p.in_frames = 500;
    CodecRun processed = run_codec(opus(), file, 0, 0, 0, 0, p);
    ASSERT_EQ(direct.result, DECODE_DONE);
    EXPECT_EQ(processed.samples, direct.samples);
    for (uint32_t n : processed.step_frames) EXPECT_LE(n, 500u);
}

TEST_F(Opus, RefusalsAndEnds) {
    // One string serves all three runs; decode replaces its contents each time, so a search sees
    // only the latest run.
    std::string log;
    // Not Opus at all: an error (STMn), not a track that ended.
    CodecRun run = decode(Bytes(10000, 0x33), &log);
    EXPECT_EQ(run.result, DECODE_FAILED);
    EXPECT_NE(log.find("open_callbacks error: "), std::string::npos);

    // A valid Opus file with six channels is refused before any sample is put out, and the log
    // names the count.
    Bytes six = opusenc(lossy::make_source(20000, 6, 48000), 6, 48000);
    ASSERT_FALSE(six.empty());
    run = decode(six, &log);
    EXPECT_EQ(run.result, DECODE_FAILED);
    EXPECT_TRUE(run.samples.empty());
    EXPECT_NE(log.find("too many channels: 6"), std::string::npos);

    Bytes file = opusenc(lossy::make_source(200000, 2, 48000), 2, 48000);
    CodecRun full = decode(file);
    // Cutting the file near its middle removes the end of the stream. The track still finishes
    // normally with the audio that was decoded, and only the log tells that it was partial.
    run = decode(Bytes(file.begin(), file.begin() + file.size() / 2 + 55), &log);
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_NE(log.find("partial decode"), std::string::npos);
    ASSERT_GT(run.samples.size(), 0u);
    ASSERT_LT(run.samples.size(), full.samples.size());
}

TEST_F(Opus, ChainedLinksPlayOneAfterAnother) {
    Bytes a = opusenc(lossy::make_source(30000, 2, 48000), 2, 48000);
    Bytes b = opusenc(lossy::make_source(20000, 1, 48000, 700.0), 1, 48000);
    Bytes chain = a;
    chain.insert(chain.end(), b.begin(), b.end());
    CodecRun ra = decode(a), rb = decode(b), run = decode(chain);
    // The stereo and the mono file are decoded alone first; the chain must give exactly as many
    // samples as both together, so none go missing at the join.
    EXPECT_EQ(run.result, DECODE_DONE);
    std::vector<int32_t> want = ra.samples;
    want.insert(want.end(), rb.samples.begin(), rb.samples.end());
    ASSERT_EQ(run.samples.size(), want.size());
    // Each link is decoded from its own start; allow the dither of 16-bit output.
    EXPECT_GT(lossy::snr_db(lossy::left_of(want), lossy::left_of(run.samples)), 60.0);
    EXPECT_GT(lossy::snr_db(lossy::right_of(want), lossy::right_of(run.samples)), 60.0);
}

TEST_F(Opus, PublicFile) {
    std::string dir = testdata_dir();
    if (dir.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    std::string path = dir + "/fate-subset/ogg/intro-partial.opus";
    Bytes file = read_file(path);
    if (file.empty()) GTEST_SKIP() << path << " is absent";
    CodecRun run = decode(file);
    EXPECT_EQ(run.result, DECODE_DONE);
    int channels = 0;
    std::vector<int16_t> ref = opusdec(file, &channels);
    // Stops before the division below if opusdec could not decode the file.
    ASSERT_GT(channels, 0);
    // Only lengths are compared, in frames: the codec's output is always counted as stereo, while
    // the reference keeps the file's own channel count.
    EXPECT_EQ(run.samples.size() / 2, ref.size() / channels);
}

}  // namespace
