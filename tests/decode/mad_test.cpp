// MP3 decoding with libmad: sample conversion, the LAME header trims, the
// ID3v2 skip, radio streams and the public MPEG audio compliance streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/util.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "decode/mpeg.h"
#include "support/codec_harness.h"
#include "support/media.h"
#include "support/mp3_media.h"
#include "support/tsv.h"

namespace {

using namespace mp3test;

CodecEntry *mad() {
    static CodecEntry *entry = test_codec("mad");
    return entry;
}

TEST(MadScale, FixedPointToLeftJustified24Bit) {
    const struct {
        int32_t fixed;
        uint32_t expect;
    } cases[] = {
        {0x10000000, 0x7FFFFF00},   // 1.0
        {-0x10000000, 0x80000000},  // -1.0
        {0x7FFFFFFF, 0x7FFFFF00},   // beyond 1.0 clips
        {INT32_MIN, 0x80000000},
        {0x0FFFFFEF, 0x7FFFFF00},  // rounds up into the clip
        {0, 0},
        {15, 0},      // below half a 24-bit step
        {16, 0x100},  // half a step rounds up
        {47, 0x100},
        {48, 0x200},
        {-16, 0},
        {-17, 0xFFFFFF00},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(mad_scale(c.fixed)), c.expect) << std::hex << c.fixed;
    }
}

// A first frame as LAME writes it: Info/Xing tag at `tag` (36 stereo, 21
// mono) with the fields `flags` announces, then the LAME extension.
Bytes lame_frame(uint32_t tag, const char *name, uint8_t flags, uint32_t frames, uint32_t delay, uint32_t pad,
                 bool lame = true) {
    Bytes f(417, 0);
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = 0x90;
    f[3] = tag == 21 ? 0xC0 : 0x64;
    std::memcpy(&f[tag], name, 4);
    f[tag + 7] = flags;
    size_t pos = tag + 8;
    if (flags & 1) {
        put_be32(&f[pos], frames);
        pos += 4;
    }
    if (flags & 2) pos += 4;
    if (flags & 4) pos += 100;
    if (flags & 8) pos += 4;
    if (lame) std::memcpy(&f[pos], "LAME3.100", 9);
    f[pos + 21] = static_cast<uint8_t>(delay >> 4);
    f[pos + 22] = static_cast<uint8_t>(((delay & 15) << 4) | (pad >> 8));
    f[pos + 23] = static_cast<uint8_t>(pad);
    return f;
}

TEST(MadLameHeader, TrimsFromTheHeader) {
    const struct {
        Bytes frame;
        bool found;
        uint32_t skip;
        uint64_t samples;
        uint32_t padding;
    } cases[] = {
        {lame_frame(36, "Info", 0x0F, 100, 576, 1200), true, 2257, 100 * 1152 - 1105 - 671, 671},
        {lame_frame(21, "Xing", 0x01, 100, 576, 1200), true, 2257, 100 * 1152 - 1105 - 671, 671},
        {lame_frame(36, "Xing", 0x03, 50, 576, 300), true, 2257, 50 * 1152 - 1105,
         0},                                                                    // padding below the decoder delay
        {lame_frame(36, "Info", 0x0F, 100, 576, 1200, false), false, 0, 0, 0},  // Xing without LAME
        {lame_frame(30, "Info", 0x0F, 100, 576, 1200), false, 0, 0, 0},         // tag not where expected
    };
    for (const auto &c : cases) {
        LameTrims t;
        ASSERT_EQ(parse_lame_header(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &t), c.found);
        if (!c.found) continue;
        EXPECT_EQ(t.skip, c.skip);
        EXPECT_EQ(t.samples, c.samples);
        EXPECT_EQ(t.padding, c.padding);
    }
    // Too few bytes to hold the extension: nothing is read.
    Bytes f = lame_frame(36, "Info", 0x0F, 100, 576, 1200);
    LameTrims t;
    EXPECT_FALSE(parse_lame_header(f.data(), 180, &t));
}

class MadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("lame") || !have_tool("ffmpeg")) GTEST_SKIP() << "lame or ffmpeg not installed";
    }
};

// With a LAME header the output holds exactly the source's frames, lined
// up with it, and matches an independent gapless decode.
TEST_F(MadTest, LameHeaderGivesTheSourceLengthExactly) {
    const struct {
        uint32_t frames, rate;
        int channels;
        const char *opts;
    } cases[] = {
        {44100 * 2 + 123, 44100, 2, "-b 128"},
        {48000 + 7, 48000, 2, "-b 192"},
        {44100 + 555, 44100, 1, "-b 96"},
        {30000, 48000, 1, "-V 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.opts);
        std::vector<int16_t> src = make_source(c.frames, c.channels, c.rate);
        Bytes mp3 = lame_encode(src, c.channels, c.rate, c.opts);
        ASSERT_FALSE(mp3.empty());
        CodecRun run = run_codec(mad(), mp3, '?', '?', '?', '?');
        EXPECT_EQ(run.result, DECODE_DONE);
        ASSERT_EQ(run.track_rates.size(), 1u);
        EXPECT_EQ(run.track_rates[0], c.rate);
        EXPECT_EQ(run.samples.size() / 2, c.frames);
        EXPECT_GT(correlation(run.samples, src, c.channels), 0.99);

        std::string path = test_temp_dir() + "/ref.mp3";
        write_file(path, mp3);
        std::vector<int32_t> ref = reference_decode_s32(path);
        EXPECT_EQ(ref.size(), run.samples.size());
        EXPECT_GT(snr_db(run.samples, ref), 60.0);
        if (c.channels == 1) {
            bool equal = true;
            for (size_t i = 0; i + 1 < run.samples.size(); i += 2) equal &= run.samples[i] == run.samples[i + 1];
            EXPECT_TRUE(equal) << "mono must play the same samples on both sides";
        }
    }
}

// Without the header only libmad's own delay is dropped: every frame of the
// file counts, less 529 at the start; nothing goes at the end.
TEST_F(MadTest, WithoutLameHeaderOnlyTheDecoderDelayGoes) {
    std::vector<int16_t> src = make_source(40000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128 -t");
    ASSERT_FALSE(mp3.empty());
    size_t frames = frame_offsets(mp3).size();
    ASSERT_GT(frames, 30u);
    CodecRun run = run_codec(mad(), mp3, '?', '?', '?', '?');
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(run.samples.size() / 2, frames * 1152 - 529);

    std::string path = test_temp_dir() + "/plain.mp3";
    write_file(path, mp3);
    std::vector<int32_t> ref = reference_decode_s32(path);
    ASSERT_GE(ref.size(), 529u * 2);
    std::vector<int32_t> shifted(ref.begin() + 529 * 2, ref.end());
    EXPECT_GT(snr_db(run.samples, shifted), 60.0);
}

// Radio streams carry metadata: their first frame is not taken for a header,
// so the header frame and the encoder padding stay in.
TEST_F(MadTest, IcyStreamKeepsHeaderFrameAndPadding) {
    std::vector<int16_t> src = make_source(50000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    size_t frames = frame_offsets(mp3).size();
    struct {
        uint32_t meta_interval;
        size_t expect;
    } cases[] = {{16000, frames * 1152 - 529}, {0, 50000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.meta_interval);
        CodecRunOptions o;
        o.network = true;
        o.meta_interval = c.meta_interval;
        CodecRun d = run_codec(mad(), mp3, '?', '?', '?', '?', o);
        EXPECT_EQ(d.result, DECODE_DONE);
        EXPECT_EQ(d.samples.size() / 2, c.expect);
    }
}

Bytes id3_tag(uint32_t total, bool footer) {
    uint32_t body = total - 10 - (footer ? 10 : 0);
    Bytes t = {'I',
               'D',
               '3',
               4,
               0,
               static_cast<uint8_t>(footer ? 0x10 : 0),
               static_cast<uint8_t>((body >> 21) & 0x7F),
               static_cast<uint8_t>((body >> 14) & 0x7F),
               static_cast<uint8_t>((body >> 7) & 0x7F),
               static_cast<uint8_t>(body & 0x7F)};
    // Frame syncs inside the tag would decode as noise if the tag were played.
    for (uint32_t i = 0; i < total - 10; i++) t.push_back(i % 7 == 0 ? 0xFF : static_cast<uint8_t>(0xF3 + i % 3));
    return t;
}

// A large tag in front is dropped over several steps; what follows decodes
// exactly as without it, header trims included.
TEST_F(MadTest, Id3v2TagIsSkippedInPieces) {
    std::vector<int16_t> src = make_source(30000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    CodecRun plain = run_codec(mad(), mp3, '?', '?', '?', '?');
    ASSERT_EQ(plain.samples.size() / 2, 30000u);
    for (bool footer : {false, true}) {
        SCOPED_TRACE(footer);
        Bytes tagged = id3_tag(4096, footer);
        tagged.insert(tagged.end(), mp3.begin(), mp3.end());
        CodecRunOptions o;
        o.feed_chunk = 1500;  // the tag arrives over more than one step
        CodecRun run = run_codec(mad(), tagged, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_TRUE(run.samples == plain.samples);
    }
}

// Megabytes without a frame end the track as an error instead of keeping a
// core busy; a leading tag as large is skipped, not counted. Both MP3 codecs.
TEST_F(MadTest, GarbageWithoutAFrameGivesUpButALargeTagDoesNot) {
    std::vector<int16_t> src = make_source(20000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    const uint32_t big = CODEC_NO_FRAME_LIMIT + (1u << 20);
    Bytes zeros(big, 0);
    zeros.insert(zeros.end(), mp3.begin(), mp3.end());
    Bytes tagged = id3_tag(big, false);
    tagged.insert(tagged.end(), mp3.begin(), mp3.end());
    static CodecEntry *mpg = test_codec("mpg");
    for (CodecEntry *c : {mad(), mpg}) {
        SCOPED_TRACE(c == mpg ? "mpg123" : "mad");
        CodecRun plain = run_codec(c, mp3, '?', '?', '?', '?');
        ASSERT_EQ(plain.result, DECODE_DONE);
        CodecRun junk = run_codec(c, zeros, '?', '?', '?', '?');
        EXPECT_EQ(junk.result, DECODE_FAILED) << junk.steps << " steps";
        EXPECT_TRUE(junk.samples.empty());
        CodecRun tag = run_codec(c, tagged, '?', '?', '?', '?');
        EXPECT_EQ(tag.result, DECODE_DONE);
        EXPECT_TRUE(tag.samples == plain.samples);
    }
}

// A stream cut before its announced end loses the padding from its last frame.
TEST_F(MadTest, EarlyEndTrimsPaddingFromLastFrame) {
    std::vector<int16_t> src = make_source(80000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    std::vector<size_t> offs = frame_offsets(mp3);
    ASSERT_GT(offs.size(), 40u);
    LameTrims t;
    ASSERT_TRUE(parse_lame_header(mp3.data() + offs[0], 400, &t));
    ASSERT_GT(t.padding, 0u);

    const size_t kept = 30;  // frames, header frame included
    Bytes cut(mp3.begin(), mp3.begin() + offs[kept]);
    CodecRun full = run_codec(mad(), mp3, '?', '?', '?', '?');
    CodecRun run = run_codec(mad(), cut, '?', '?', '?', '?');
    EXPECT_EQ(run.result, DECODE_DONE);
    ASSERT_EQ(run.samples.size() / 2, kept * 1152 - t.skip - t.padding);
    EXPECT_TRUE(std::equal(run.samples.begin(), run.samples.end(), full.samples.begin()));
}

// Other encoders pad by more than a frame: the trim must go on over the
// following frames, not stop once the count is used up.
TEST_F(MadTest, PaddingLongerThanOneFrameIsTrimmedWhole) {
    std::vector<int16_t> src = make_source(60000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    CodecRun plain = run_codec(mad(), mp3, '?', '?', '?', '?');
    ASSERT_EQ(plain.samples.size() / 2, 60000u);

    // Announce 1152 more frames of padding (and so 1152 fewer of audio).
    size_t lame = 0;
    for (size_t i = 0; i + 4 < 400 && !lame; i++)
        if (!std::memcmp(&mp3[i], "LAME", 4)) lame = i;
    ASSERT_GT(lame, 0u);
    uint8_t *d = &mp3[lame + 21];
    uint32_t pad = ((d[1] & 15u) << 8 | d[2]) + 1152;
    ASSERT_LT(pad, 4096u);
    d[1] = static_cast<uint8_t>((d[1] & 0xF0) | (pad >> 8));
    d[2] = static_cast<uint8_t>(pad);

    CodecRun run = run_codec(mad(), mp3, '?', '?', '?', '?');
    EXPECT_EQ(run.result, DECODE_DONE);
    ASSERT_EQ(run.samples.size() / 2, 60000u - 1152);
    EXPECT_TRUE(std::equal(run.samples.begin(), run.samples.end(), plain.samples.begin()));
}

TEST_F(MadTest, MalformedInputEndsWithinBoundedSteps) {
    std::vector<int16_t> src = make_source(20000, 2, 44100);
    Bytes mp3 = lame_encode(src, 2, 44100, "-b 128");
    ASSERT_FALSE(mp3.empty());
    Bytes half(mp3.begin(), mp3.begin() + mp3.size() / 2 + 101);  // cut inside a frame
    Bytes garbage(60000);
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    Bytes syncs(20000);
    for (size_t i = 0; i < syncs.size(); i++) syncs[i] = i % 2 ? 0xFB : 0xFF;  // sync words with nothing behind
    Bytes tag_only = id3_tag(9000, false);
    tag_only.resize(3000);  // the tag claims more than the stream holds
    Bytes damaged = mp3;
    for (size_t i = 1000; i < damaged.size(); i += 700) damaged[i] ^= 0xA5;
    const Bytes *inputs[] = {&half, &garbage, &syncs, &tag_only, &damaged, &mp3};
    for (const Bytes *in : inputs) {
        // Each step restarts the frame search, so garbage may cost a step per byte.
        CodecRunOptions o;
        o.max_steps = 200000;
        CodecRun run = run_codec(mad(), *in, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE) << "input of " << in->size() << " bytes";
        EXPECT_LE(run.samples.size() / 2, 20000u + 1152);
    }
}

// --- public compliance streams ----------------------------------------------

struct VectorRow {
    std::string file, mode;
};

std::vector<VectorRow> read_vectors(const std::string &dir) {
    std::vector<VectorRow> rows;
    for (const auto &f : read_tsv(dir + "/VECTORS.tsv"))
        if (f.size() >= 5) rows.push_back({f[0], f[4]});
    return rows;
}

bool is_compliance_stream(const std::string &name) {
    if (name.find("nonstandard") != std::string::npos) return false;
    return name.rfind("l1-", 0) == 0 || name.rfind("l2-fl", 0) == 0 || name.rfind("l2-test", 0) == 0 ||
           name.rfind("l3-", 0) == 0 || name.rfind("M2L3", 0) == 0;
}

class MadCompliance : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        std::string root = testdata_dir();
        if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent: no MPEG audio compliance streams";
        dir = root + "/minimp3-vectors";
    }
};

// libmad itself decodes these differently from the references (ffmpeg
// matches them): intensity stereo in l3-he_mode, l3-test45 and l3-test46,
// frames 4 to 7 of l3-si_huff. They are held to length and a clean end only.
bool libmad_deviates(const std::string &name) {
    for (const char *n : {"l3-he_mode.bit", "l3-si_huff.bit", "l3-test45.bit", "l3-test46.bit"})
        if (name == n) return true;
    return false;
}

// The codec always drops libmad's 529-frame delay; the references keep it,
// so they are compared from their frame 529 on.
TEST_F(MadCompliance, StreamsMatchTheirReferences) {
    int checked = 0;
    for (const VectorRow &r : read_vectors(dir)) {
        if (!is_compliance_stream(r.file)) continue;
        SCOPED_TRACE(r.file);
        std::string base = dir + "/vectors/" + r.file.substr(0, r.file.size() - 4);
        Bytes stream = read_file(base + ".bit");
        Bytes ref_raw = read_file(base + ".pcm");
        ASSERT_FALSE(stream.empty());
        int channels = r.mode == "mono" ? 1 : 2;
        CodecRun run = run_codec(mad(), stream, '?', '?', '?', '?');
        EXPECT_EQ(run.result, DECODE_DONE);

        size_t ref_frames = ref_raw.size() / 2 / channels;
        size_t out_frames = run.samples.size() / 2 + 529;
        // The Layer I and II references run on past their streams (to 2^n
        // bytes); only the overlap can be compared there.
        bool layer3 = r.file.rfind("l3-", 0) == 0 || r.file.rfind("M2L3", 0) == 0;
        if (layer3 && r.file != "l3-he_mode.bit") {
            EXPECT_GE(out_frames, ref_frames);
        }
        EXPECT_LE(out_frames, ref_frames + 2304);
        if (libmad_deviates(r.file)) continue;
        double err = 0;
        size_t n = 0;
        for (size_t f = 529; f < ref_frames && f - 529 < run.samples.size() / 2; f++) {
            for (int c = 0; c < channels; c++) {
                int16_t ref;
                std::memcpy(&ref, ref_raw.data() + (f * channels + c) * 2, 2);
                double d = round16(run.samples[(f - 529) * 2 + c]) - static_cast<double>(ref);
                err += d * d;
                n++;
            }
        }
        ASSERT_GT(n, 0u);
        double psnr = err == 0 ? 200 : 10 * std::log10(32767.0 * 32767.0 / (err / n));
        EXPECT_GE(psnr, 96.0);
        checked++;
    }
    EXPECT_EQ(checked, 30);
}

TEST_F(MadCompliance, DamagedAndNonStandardStreamsEndCleanly) {
    int seen = 0;
    for (const VectorRow &r : read_vectors(dir)) {
        if (is_compliance_stream(r.file)) continue;
        SCOPED_TRACE(r.file);
        Bytes stream = read_file(dir + "/vectors/" + r.file);
        CodecRunOptions o;
        o.max_steps = 50000;
        CodecRun run = run_codec(mad(), stream, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        seen++;
    }
    Bytes cut = read_file(dir + "/fuzz/l3-compl-cut.mp3");
    if (!cut.empty()) {
        CodecRunOptions o;
        o.max_steps = 50000;
        EXPECT_EQ(run_codec(mad(), cut, '?', '?', '?', '?', o).result, DECODE_DONE);
        seen++;
    }
    EXPECT_GE(seen, 40);
}

// Encoder outputs with a LAME header: exactly as long as an independent
// gapless decode, and for the tone file as its source.
TEST_F(MadCompliance, GaplessFilesGiveTheirSourceLength) {
    std::string fate = testdata_dir() + "/fate-subset";
    const struct {
        const char *mp3, *wav;
    } cases[] = {{"gapless/gapless.mp3", nullptr}, {"audiomatch/square3.mp3", "audiomatch/square3.wav"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mp3);
        Bytes mp3 = read_file(fate + "/" + c.mp3);
        ASSERT_FALSE(mp3.empty());
        CodecRun run = run_codec(mad(), mp3, '?', '?', '?', '?');
        EXPECT_EQ(run.result, DECODE_DONE);
        std::vector<int32_t> ref = reference_decode_s32(fate + "/" + c.mp3);
        EXPECT_EQ(run.samples.size(), ref.size());
        EXPECT_GT(snr_db(run.samples, ref), 60.0);
        if (c.wav) {
            std::vector<int32_t> src = reference_decode_s32(fate + "/" + c.wav);
            EXPECT_EQ(run.samples.size(), src.size());
        }
    }
}

}  // namespace
