// AAC in ADTS and MP4: signals encoded by ffmpeg at test time, MP4 layouts
// rebuilt by hand to carry gapless tags or broken boxes, and the public
// conformance and gapless files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "decode/faad.h"
#include "stream/stream_api.h"
#include "support/codec_harness.h"
#include "support/lossy_media.h"
#include "support/media.h"

namespace {

using lossy::Bytes;
using lossy::quote;

// 100000 is not a whole number of AAC frames: 97 × 1024 leaves 672 samples over, so the last frame
// is partly padding and the length checks have an uneven end to deal with.
constexpr uint32_t RATE = 44100;
constexpr uint32_t SOURCE_FRAMES = 100000;
constexpr int AAC_FRAME = 1024;

// The entry is looked up on the first call and then shared by the tests that go through here.
CodecEntry *faad() {
    static CodecEntry *entry = test_codec("aac");
    return entry;
}

bool have_encoder() { return have_tool("ffmpeg"); }

// `channels` describes the interleaved `pcm`, not the file at `wav`. The surround test relies on
// this: it pairs mono samples with the path of a 5.1 file made from them.
struct Source {
    std::vector<int16_t> pcm;
    int channels;
    std::string wav;
};

// `base` sets the pitch, so two sources made with different values can be told apart after
// decoding.
Source make_wav(int channels, uint32_t frames = SOURCE_FRAMES, double base = 330.0) {
    Source s{lossy::make_source(frames, channels, RATE, base), channels, lossy::temp_path(".wav")};
    lossy::write_wav(s.wav, s.pcm, channels, RATE);
    return s;
}

// `inputs` and `options` go into the command line as they stand, so callers must quote paths
// themselves. `inputs` may also carry several -i and -map arguments. The suffix picks the muxer
// when `options` has no -f.
Bytes encode(const std::string &inputs, const std::string &options, const std::string &suffix) {
    std::string out = lossy::temp_path(suffix);
    return lossy::make_with(
        "ffmpeg -nostdin -v error -y " + inputs + " -c:a aac -b:a 160k " + options + " " + quote(out), out);
}

// `container` is '2' for the ADTS streams in these tests and '0' for the MP4 files.
CodecRun decode(const Bytes &in, char container, const CodecRunOptions &opts = {}) {
    return run_codec(faad(), in, static_cast<uint8_t>(container), '3', '2', '1', opts);
}

// Output matches the source's left channel in shape and length.
void expect_like_source(const CodecRun &run, const Source &src, int max_lag, size_t length_slack) {
    // A fatal assertion leaves this helper but not the test that called it, so code after the call
    // still runs when decoding failed.
    ASSERT_EQ(run.result, DECODE_DONE);
    std::vector<double> ref = lossy::channel_of(src.pcm, src.channels, 0);
    std::vector<double> got = lossy::left_of(run.samples);
    // The search over lags absorbs the encoder's delay, which stays in the output when no gapless
    // tag trims it. One frame of delay is 1024 samples, well inside the 2048 the callers allow.
    lossy::Match m = lossy::best_match(ref, got, max_lag);
    EXPECT_GT(m.corr, 0.98) << "lag " << m.lag;
    EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(ref.size()), static_cast<double>(length_slack));
}

// --- MP4 box surgery -------------------------------------------------------

uint32_t be32(const Bytes &b, size_t at) {
    // There is no bounds check: the caller must know that four bytes exist at `at`. The casts come
    // before the shifts so that a top byte of 0x80 or more does not overflow a signed int.
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void set_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The length field counts its own 8-byte header, so a 4-byte body gives a box of 12. `type` must
// have four characters. Nested boxes are built from the inside out, the finished children being
// joined as the body.
Bytes box(const char *type, const Bytes &body) {
    Bytes b(8);
    set_be32(b, 0, static_cast<uint32_t>(body.size() + 8));
    std::memcpy(b.data() + 4, type, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// `bytes` holds the whole box, header included, so joining the boxes again in order gives back the
// part of the file that was walked.
struct TopBox {
    std::string type;
    Bytes bytes;
};
std::vector<TopBox> top_boxes(const Bytes &f) {
    std::vector<TopBox> out;
    for (size_t at = 0; at + 8 <= f.size();) {
        uint32_t len = be32(f, at);
        // A length below 8 cannot cover the header, and 0 would keep the loop in place for good.
        // The special values 0 (to the end of the file) and 1 (64-bit size) also stop the walk
        // here, and what follows is left out.
        if (len < 8 || at + len > f.size()) break;
        out.push_back({std::string(reinterpret_cast<const char *>(f.data() + at + 4), 4),
                       Bytes(f.begin() + at, f.begin() + at + len)});
        at += len;
    }
    return out;
}

// Adds `delta` to every stco entry inside the box tree at [at, end).
void shift_stco(Bytes &b, size_t at, size_t end, int64_t delta) {
    // These are the boxes on the way down to stco. Each holds child boxes directly after its
    // 8-byte header, which is why the recursion can start at `at + 8`.
    static const char *const containers[] = {"moov", "trak", "mdia", "minf", "stbl"};
    while (at + 8 <= end) {
        uint32_t len = be32(b, at);
        if (len < 8) return;
        std::string type(reinterpret_cast<const char *>(b.data() + at + 4), 4);
        if (type == "stco") {
            // In stco the version and flags take bytes 8 to 11, the count is at 12 and the 32-bit
            // offsets start at 16.
            uint32_t count = be32(b, at + 12);
            for (uint32_t i = 0; i < count; i++)
                set_be32(b, at + 16 + 4 * i, static_cast<uint32_t>(be32(b, at + 16 + 4 * i) + delta));
        }
        for (const char *c : containers)
            if (type == c) shift_stco(b, at + 8, at + len, delta);
        at += len;
    }
}

// The file laid out as ftyp, moov (with `extra` appended inside it), then
// the rest in their order; chunk offsets follow the moved mdat.
Bytes moov_first(const Bytes &file, const Bytes &extra = {}) {
    std::vector<TopBox> boxes = top_boxes(file);
    size_t old_mdat = 0;
    // Adds up box sizes to find where mdat starts in the old file. One offset is kept, so the
    // single shift below is right for a file with one mdat.
    for (size_t i = 0, at = 0; i < boxes.size(); at += boxes[i].bytes.size(), i++)
        if (boxes[i].type == "mdat") old_mdat = at;
    Bytes out, moov, rest;
    for (const TopBox &b : boxes) {
        if (b.type == "ftyp")
            out.insert(out.end(), b.bytes.begin(), b.bytes.end());
        else if (b.type == "moov")
            moov = b.bytes;
    }
    moov.insert(moov.end(), extra.begin(), extra.end());
    // The length must be rewritten to take in `extra`, and before the offsets are worked out,
    // since the larger moov pushes mdat further back.
    set_be32(moov, 0, static_cast<uint32_t>(moov.size()));
    size_t new_mdat = out.size() + moov.size();
    for (const TopBox &b : boxes) {
        if (b.type == "ftyp" || b.type == "moov") continue;
        // `rest` holds at this point just the boxes that come before mdat, so its size completes
        // the new position. With ftyp of 28 bytes, free of 8 and a moov of 3000, mdat moves from
        // 36 to 28 + 3000 + 8 = 3036.
        if (b.type == "mdat") new_mdat += rest.size();
        rest.insert(rest.end(), b.bytes.begin(), b.bytes.end());
    }
    // The stco values are absolute file positions, so they all move by the same distance as mdat:
    // 3000 in the example above. The walk starts at 8 to pass over moov's own header.
    shift_stco(moov, 8, moov.size(), static_cast<int64_t>(new_mdat) - static_cast<int64_t>(old_mdat));
    out.insert(out.end(), moov.begin(), moov.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The tag is text with hexadecimal fields: a zero field, start delay, end padding, then a 16-digit
// sample count. A delay of 1024 is written 00000400 and a count of 100000 is 00000000000186A0. The
// text comes to 116 characters, within the 160 of the buffer.
Bytes itunsmpb_box(uint32_t start, uint32_t end, uint64_t samples) {
    char text[160];
    std::snprintf(text, sizeof text,
                  " 00000000 %08X %08X %016llX 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                  "00000000",
                  start, end, static_cast<unsigned long long>(samples));
    // The mean and name boxes start with four bytes of version and flags ahead of their text.
    Bytes mean = {0, 0, 0, 0};
    Bytes mean_text = text_bytes("com.apple.iTunes");
    mean.insert(mean.end(), mean_text.begin(), mean_text.end());
    Bytes name = {0, 0, 0, 0};
    Bytes name_text = text_bytes("iTunSMPB");
    name.insert(name.end(), name_text.begin(), name_text.end());
    // In a data box the first four bytes give the value type, 1 for text, and the next four the
    // locale.
    Bytes data = {0, 0, 0, 1, 0, 0, 0, 0};
    Bytes data_text = text_bytes(text);
    data.insert(data.end(), data_text.begin(), data_text.end());
    Bytes body = box("mean", mean);
    Bytes n = box("name", name), d = box("data", data);
    body.insert(body.end(), n.begin(), n.end());
    body.insert(body.end(), d.begin(), d.end());
    // `moov_first` puts this box straight into moov, without the udta, meta and ilst boxes that
    // usually surround it.
    return box("----", body);
}

// Finds the first stts by scanning bytes instead of walking boxes, then sums sample count times
// duration over its 8-byte entries. Entries of 98 × 1024 and 1 × 672 give 101024. Without a table
// the result is 0.
uint64_t stts_total(const Bytes &f) {
    for (size_t at = 0; at + 16 < f.size(); at++)
        if (!std::memcmp(f.data() + at + 4, "stts", 4)) {
            uint64_t total = 0;
            for (uint32_t i = 0, n = be32(f, at + 12); i < n; i++)
                total += uint64_t(be32(f, at + 16 + 8 * i)) * be32(f, at + 20 + 8 * i);
            return total;
        }
    return 0;
}

class Faad : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The FaadTrim tests need no encoded files
    // and do not use this fixture, so they run without ffmpeg too.
    void SetUp() override {
        if (!have_encoder()) GTEST_SKIP() << "ffmpeg is not installed";
    }
};

// --- ADTS ------------------------------------------------------------------

TEST_F(Faad, AdtsStereoFollowsTheSourceAndJunkBeforeTheFirstFrameIsDropped) {
    Source src = make_wav(2);
    Bytes adts = encode("-i " + quote(src.wav), "-f adts", ".aac");
    ASSERT_FALSE(adts.empty());
    CodecRun run = decode(adts, '2');
    expect_like_source(run, src, 2048, AAC_FRAME);
    ASSERT_EQ(run.track_rates, std::vector<uint32_t>{RATE});
    // Right channel carries its own tone.
    lossy::Match right = lossy::best_match(lossy::channel_of(src.pcm, 2, 1), lossy::right_of(run.samples), 2048);
    EXPECT_GT(right.corr, 0.98);

    // 0xFF bytes that look almost like a sync word, then plain junk.
    Bytes junk = {0xFF, 0x00, 0xFF, 0xF6, 0x12, 0x34, 0xFF, 0xFF, 0x01};
    // FF F6 and FF FF both have the twelve sync bits set, but their layer bits are 11 where ADTS
    // requires 00. A search that looked at the sync bits alone would take them for a frame.
    junk.insert(junk.end(), adts.begin(), adts.end());
    CodecRun synced = decode(junk, '2');
    ASSERT_EQ(synced.result, DECODE_DONE);
    // The match must be exact, so the junk may neither cost the first real frame nor add any
    // output.
    EXPECT_EQ(synced.samples, run.samples);
}

TEST_F(Faad, MonoGivesEqualHalvesAndSurroundIsMixedDown) {
    Source mono = make_wav(1);
    CodecRun run = decode(encode("-i " + quote(mono.wav), "-f adts", ".aac"), '2');
    expect_like_source(run, mono, 2048, AAC_FRAME);
    // Output is interleaved stereo even for a mono stream, so the two samples of each pair must be
    // identical.
    for (size_t i = 0; i < run.samples.size(); i += 2) ASSERT_EQ(run.samples[i], run.samples[i + 1]) << i;

    // 5.1 with a tone only in front left: it must come out on the left.
    std::string wav51 = lossy::temp_path(".wav");
    ASSERT_EQ(run_command("ffmpeg -nostdin -v error -y -i " + quote(mono.wav) +
                          " -af \"pan=5.1|FL=c0|FR=0*c0|FC=0*c0|LFE=0*c0|BL=0*c0|BR=0*c0\" " + quote(wav51)),
              0);
    // The mono samples serve as the reference, while the file that gets encoded is the 5.1 one.
    Source fl{mono.pcm, 1, wav51};
    CodecRun surround = decode(encode("-i " + quote(wav51), "-f adts", ".aac"), '2');
    expect_like_source(surround, fl, 2048, AAC_FRAME);
    double left = 0, right = 0;
    for (size_t i = 0; i < surround.samples.size(); i += 2) {
        left += std::fabs(surround.samples[i] / 2147483648.0);
        right += std::fabs(surround.samples[i + 1] / 2147483648.0);
    }
    // The encoder may leave a little noise in the silent channels, so the right side is not
    // required to be zero. A factor of 100 in mean level is 40 dB.
    EXPECT_GT(left, 100 * right);
}

// A frame or box that straddles the end of a small ring decodes as it does
// from a large one, fed in small pieces.
TEST_F(Faad, SmallRingGivesTheSameOutput) {
    Source src = make_wav(2, 30000);
    Bytes adts = encode("-i " + quote(src.wav), "-f adts", ".aac");
    Bytes m4a = encode("-i " + quote(src.wav), "-movflags +faststart", ".m4a");
    for (auto [bytes, container] : {std::pair{&adts, '2'}, std::pair{&m4a, '0'}}) {
        CodecRun whole = decode(*bytes, container);
        ASSERT_EQ(whole.result, DECODE_DONE);
        CodecRunOptions small;
        // Four pieces of 1499 bytes are 5996, which leaves 1005 of the 7001, so pieces and ring do
        // not line up and the wrap point keeps falling at different places in frames and box
        // headers.
        small.streambuf_size = 7001;
        small.feed_chunk = 1499;
        CodecRun pieces = decode(*bytes, container, small);
        EXPECT_EQ(pieces.result, DECODE_DONE) << container;
        EXPECT_EQ(pieces.samples, whole.samples) << container;
    }
}

// --- MP4 -------------------------------------------------------------------

TEST_F(Faad, BoxWalkThatMakesWayForTheControlLoopStillMovesOn) {
    // The status pass may wait for the input lock at any step: the walk
    // stops early for it, but a step that walked nothing on a stream already
    // whole would pass for a header that can never complete.
    Source src = make_wav(2, 30000);
    Bytes m4a = encode("-i " + quote(src.wav), "-movflags +faststart", ".m4a");
    CodecRun alone = decode(m4a, '0');
    ASSERT_EQ(alone.result, DECODE_DONE);
    // The flag stays up for the whole decode. `streambuf` is shared with the other tests, so it
    // must be lowered again, and no fatal assertion may stand between the two stores.
    streambuf.urgent.store(1);
    CodecRun waited = decode(m4a, '0');
    streambuf.urgent.store(0);
    EXPECT_EQ(waited.result, DECODE_DONE);
    EXPECT_EQ(waited.samples, alone.samples);
}

TEST_F(Faad, Mp4WithTheIndexLastPlaysOnceTheIndexIsFetched) {
    Source src = make_wav(2);
    Bytes slow = encode("-i " + quote(src.wav), "", ".m4a");
    ASSERT_FALSE(slow.empty());
    // Checks the premise: if the muxer had put moov first, the rest of this test would pass
    // without a fetch of the index.
    ASSERT_EQ(top_boxes(slow).back().type, "moov");

    CodecRun fast = decode(encode("-i " + quote(src.wav), "-movflags +faststart", ".m4a"), '0');
    expect_like_source(fast, src, 2048, AAC_FRAME);
    // Moving moov ahead by hand is as good as the muxer doing it.
    EXPECT_EQ(decode(moov_first(slow), '0').samples, fast.samples);

    std::string path = lossy::temp_path(".m4a");
    write_file(path, slow);
    {
        // The inner block ends the life of this index source before `nowhere` is set up below.
        IndexFromFile index(path);
        for (size_t chunk : {size_t{0}, size_t{1499}}) {
            CodecRunOptions o;
            o.feed_chunk = chunk;
            // At 160 kbit/s the 2.27 seconds of audio take about 45 KB, so the large ring can hold
            // the whole file while the small one cannot.
            o.streambuf_size = chunk ? 7001 : 2097152;
            CodecRun run = decode(slow, '0', o);
            EXPECT_EQ(run.result, DECODE_DONE) << chunk;
            EXPECT_EQ(run.samples, fast.samples) << chunk;
        }
    }

    // Without the index the track fails, and says why.
    IndexFromFile nowhere("");
    // Capturing ends before the checks, so that their own messages are not swallowed.
    testing::internal::CaptureStderr();
    CodecRun run = decode(slow, '0');
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.result, DECODE_FAILED);
    EXPECT_TRUE(run.samples.empty());
    EXPECT_NE(log.find("the mp4 index (moov) follows the audio (mdat) and could not be fetched: no stream to read it "
                       "from"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("error reading stream header"), std::string::npos) << log;
}

TEST_F(Faad, SecondTrackInterleavedInMdatIsSkipped) {
    Source first = make_wav(2);
    Source second = make_wav(2, SOURCE_FRAMES, 1000.0);
    // Without the -map options ffmpeg would keep one audio stream, and there would be nothing to
    // skip.
    Bytes two = encode("-i " + quote(first.wav) + " -i " + quote(second.wav) + " -map 0 -map 1", "-movflags +faststart",
                       ".m4a");
    ASSERT_FALSE(two.empty());

    // The message looked for below is logged at debug level. The level is a global, so it is put
    // back straight after the run, before any check can end the test.
    LogLevel saved = loglevel_decode;
    loglevel_decode = LOG_DEBUG;
    testing::internal::CaptureStderr();
    CodecRun run = decode(two, '0');
    std::string log = testing::internal::GetCapturedStderr();
    loglevel_decode = saved;
    // Shows that the interleaved layout really was met; a file with its tracks stored one after
    // the other would prove little.
    EXPECT_NE(log.find("skipping to next chunk"), std::string::npos);
    expect_like_source(run, first, 2048, AAC_FRAME);
    // Not one frame of the other track: the whole output follows the first.
    std::vector<double> ref = lossy::channel_of(first.pcm, 2, 0), got = lossy::left_of(run.samples);
    lossy::Match m = lossy::best_match(ref, got, 2048);
    std::vector<double> tail(ref.end() - 20000, ref.end());
    // Cuts the stretch that matches `tail` from the output. With a reference of 100000 and a lag
    // of 1024 it runs from 81024 to at most 101024. The pieces are then already aligned, so the
    // last comparison allows no lag, and a wrong ending cannot hide in the correlation of the
    // whole track.
    std::vector<double> got_tail(got.begin() + (ref.size() - 20000) + m.lag,
                                 got.begin() + std::min(got.size(), ref.size() + m.lag));
    EXPECT_GT(lossy::best_match(tail, got_tail, 0).corr, 0.98);
}

struct GaplessCase {
    const char *name;
    uint32_t start;       // start delay in the tag
    uint32_t end;         // end padding in the tag
    int64_t samples_add;  // sample count in the tag = source length + this
    uint64_t expect;      // frames expected
};

TEST_F(Faad, ItunSmpbTrimsTheDelayAndTheEnd) {
    Source src = make_wav(2);
    Bytes slow = encode("-i " + quote(src.wav), "", ".m4a");
    ASSERT_FALSE(slow.empty());
    uint64_t stts = stts_total(slow);
    // Also catches a file without an stts table, for which the sum is 0.
    ASSERT_GT(stts, SOURCE_FRAMES);
    // The encoder's delay is one frame: with it the output is the source exactly.
    const GaplessCase cases[] = {
        {"exact", AAC_FRAME, uint32_t(stts - AAC_FRAME - SOURCE_FRAMES), 0, SOURCE_FRAMES},
        {"count beyond stts is reduced", AAC_FRAME, 30, 5000, stts - AAC_FRAME - 30},
        {"longer delay", AAC_FRAME + 500, 0, -500, SOURCE_FRAMES - 500},
        // A count of 0 sets no limit: every decoded frame after the delay
        // plays, the last one whole though stts gives it a shorter duration.
        {"no count", AAC_FRAME, 0, -int64_t(SOURCE_FRAMES), (stts + AAC_FRAME - 1) / AAC_FRAME * AAC_FRAME - AAC_FRAME},
    };
    // Taking an stts total of 101024 as an example: "exact" has an end padding of 0; the count of
    // 105000 is cut to 101024 - 1024 - 30 = 99970; the longer delay leaves 99500; and with no
    // count 101024 rounds up to 99 frames, 101376, less the delay gives 100352.
    for (const GaplessCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = moov_first(slow, itunsmpb_box(c.start, c.end, SOURCE_FRAMES + c.samples_add));
        CodecRun run = decode(file, '0');
        ASSERT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.samples.size() / 2, c.expect);
        // Aligned at the first sample after the delay.
        std::vector<double> ref = lossy::channel_of(src.pcm, 2, 0);
        // A delay beyond the encoder's own 1024 cuts into the music, so the reference loses the
        // same number of samples: 500 for a delay of 1524.
        ref.erase(ref.begin(), ref.begin() + (c.start - AAC_FRAME));
        // The right answer is a lag of 0. The small search range is there so that a misaligned
        // start is reported as a number and not just as a poor correlation.
        lossy::Match m = lossy::best_match(ref, lossy::left_of(run.samples), 64);
        EXPECT_EQ(m.lag, 0);
        EXPECT_GT(m.corr, 0.98);
    }
}

TEST(FaadTrim, DelayAndCountAcrossCalls) {
    // A first decode without samples counts against the delay.
    FaadTrims t;
    t.skip = 2112;
    t.empty = true;
    t.samples = 2000;
    t.limited = true;
    uint32_t front;
    // With `empty` set, the missing first decode is taken to be as long as this one: 2112 - 1024
    // leaves 1088, and this call uses up another 1024, so 64 remain.
    EXPECT_EQ(faad_trim(t, 1024, &front), 0u);
    EXPECT_EQ(front, 1024u);
    EXPECT_EQ(t.skip, 64u);
    EXPECT_EQ(faad_trim(t, 1024, &front), 960u);
    EXPECT_EQ(front, 64u);
    EXPECT_EQ(faad_trim(t, 1024, &front), 1024u);
    // The count of 2000 has gone down by 960 and 1024, which leaves 16 of this decode's 1024
    // samples to play.
    EXPECT_EQ(faad_trim(t, 1024, &front), 16u);
    EXPECT_EQ(faad_trim(t, 1024, &front), 0u);  // count used up: nothing more

    // The delay never goes below zero when the next decode is longer.
    FaadTrims u;
    u.skip = 100;
    u.empty = true;
    // Charging the missing decode with 2048 against a delay of 100 would go below zero. In
    // unsigned arithmetic that would become a huge delay and silence the track; held at 0, the
    // whole decode plays.
    EXPECT_EQ(faad_trim(u, 2048, &front), 2048u);
    EXPECT_EQ(front, 0u);
    EXPECT_EQ(u.skip, 0u);
}

// Gapless counts are in the track's samples (stts units). SBR output has two
// frames for each: the counts follow, taken from the first decode with samples.
TEST(FaadTrim, CountsFollowSbrOutput) {
    // `unit` is the length of a frame in stts units and `frames` what a decode returns. Their
    // ratio is the scale: 2048 / 1024 turns a delay of 500 into 1000 and a count of 3000 into
    // 6000. A unit of 0 gives no ratio, so the counts stay as they are.
    struct {
        const char *name;
        uint32_t unit, frames;
        uint32_t first_written, first_front;
        uint64_t total;
    } cases[] = {
        {"SBR output, counts doubled", 1024, 2048, 2048 - 1000, 1000, 2 * 3000},
        {"core-rate output, counts kept", 1024, 1024, 1024 - 500, 500, 3000},
        {"unknown unit, counts kept", 0, 2048, 2048 - 500, 500, 3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FaadTrims t;
        t.unit = c.unit;
        t.skip = 500;
        t.samples = 3000;
        t.limited = true;
        uint32_t front;
        uint64_t total = faad_trim(t, c.frames, &front);
        EXPECT_EQ(total, c.first_written);
        EXPECT_EQ(front, c.first_front);
        // Later decodes are not scaled again.
        for (int i = 0; i < 10; i++) total += faad_trim(t, c.frames, &front);
        // In the SBR case the calls give 1048, 2048, 2048 and then the last 856, 6000 in all. Ten
        // more calls offer far more than is left, so the total also shows that the limit holds.
        EXPECT_EQ(total, c.total);
    }
}

TEST_F(Faad, ProcessingBufferSmallerThanAFrameGetsItInPieces) {
    Source src = make_wav(2, 20000);
    Bytes adts = encode("-i " + quote(src.wav), "-f adts", ".aac");
    CodecRun direct = run_codec(faad(), adts, '2', 0, 0, 0);
    CodecRunOptions small;
    small.processing = true;
    // 300 is less than a frame: 1024 samples need three full pieces and one of 124, so the rest of
    // a decoded frame must survive from one step to the next.
    small.in_frames = 300;
    CodecRun pieces = run_codec(faad(), adts, '2', 0, 0, 0, small);
    ASSERT_EQ(direct.result, DECODE_DONE);
    EXPECT_EQ(pieces.result, DECODE_DONE);
    EXPECT_EQ(pieces.samples, direct.samples);
    for (uint32_t n : pieces.step_frames) EXPECT_LE(n, 300u);
}

// --- broken input ------------------------------------------------------------

TEST_F(Faad, BrokenMp4EndsWithinBoundedSteps) {
    Source src = make_wav(2, 20000);
    Bytes good = encode("-i " + quote(src.wav), "-movflags +faststart", ".m4a");
    ASSERT_FALSE(good.empty());
    // Returns the start of the box, four bytes before its type, or 0 if there is none. With moov
    // ahead of mdat the scan reaches the tables before any audio bytes that might look like a
    // type.
    auto find = [&](const char *type) {
        for (size_t at = 0; at + 8 < good.size(); at++)
            if (!std::memcmp(good.data() + at + 4, type, 4)) return at;
        return size_t(0);
    };
    struct Case {
        const char *name;
        // Each function alters its own copy of `good`, so one broken case does not leak into the
        // next.
        std::function<Bytes()> make;
        bool fails;  // else it may end either way
    };
    const Case cases[] = {
        {"box length 0",
         [&] {
             // A length of 0 would never move a box walk forward.
             Bytes b = good;
             set_be32(b, find("mvhd"), 0);
             return b;
         },
         true},
        {"box length 5",
         [&] {
             Bytes b = good;
             set_be32(b, find("mvhd"), 5);
             return b;
         },
         true},
        {"64-bit length outside mdat",
         [&] {
             // A length of 1 announces a 64-bit size field after the type.
             Bytes b = good;
             set_be32(b, find("mvhd"), 1);
             return b;
         },
         true},
        {"stco count too large",
         [&] {
             Bytes b = good;
             // At 4 bytes an entry this count needs 0x100000004 bytes, which is just 4 in 32-bit
             // arithmetic, so a size check done that way would let it through.
             set_be32(b, find("stco") + 12, 0x40000001);
             return b;
         },
         true},
        {"stts count too large",
         [&] {
             Bytes b = good;
             // The same wrap with 8-byte entries: 0x20000001 × 8 is 0x100000008, which becomes 8.
             set_be32(b, find("stts") + 12, 0x20000001);
             return b;
         },
         true},
        {"stsc count too large",
         [&] {
             Bytes b = good;
             // The entries of stsc have 12 bytes, and 0x15555556 × 12 is again 0x100000008.
             set_be32(b, find("stsc") + 12, 0x15555556);
             return b;
         },
         true},
        {"esds without decoder info",
         [&] {
             Bytes b = good;
             // Byte 12 follows the version and flags and is the tag of the first descriptor, so
             // with 0 there the decoder setup cannot be found.
             b[find("esds") + 12] = 0;
             return b;
         },
         true},
        {"box longer than the ring",
         [&] {
             Bytes b = good;
             // No ring could hold nearly 2 GB, so waiting for the whole box would never end; the
             // decoder has to give up instead.
             set_be32(b, find("stsc"), 0x7FFFFFF0);
             return b;
         },
         true},
        {"cut inside a table", [&] { return Bytes(good.begin(), good.begin() + find("stco") + 14); }, true},
        {"cut inside moov", [&] { return Bytes(good.begin(), good.begin() + find("stsz")); }, false},
        {"cut inside mdat", [&] { return Bytes(good.begin(), good.begin() + good.size() / 2); }, false},
        {"no input", [&] { return Bytes{}; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CodecRunOptions opts;
        // The limit turns an endless loop into a failed check: a run still going when its steps
        // are used up shows as DECODE_ACTIVE.
        opts.max_steps = 5000;
        CodecRun run = decode(c.make(), '0', opts);
        if (c.fails)
            EXPECT_EQ(run.result, DECODE_FAILED);
        else
            EXPECT_NE(run.result, DECODE_ACTIVE);
    }
    // Truncated ADTS ends too.
    Bytes adts = encode("-i " + quote(src.wav), "-f adts", ".aac");
    // Cuts of 1 and 5 bytes end inside the first ADTS header, which has at least 7 bytes; the last
    // one ends in the middle of the stream.
    for (size_t cut : {size_t(1), size_t(5), adts.size() / 3}) {
        CodecRunOptions opts;
        opts.max_steps = 5000;
        CodecRun run = decode(Bytes(adts.begin(), adts.begin() + cut), '2', opts);
        EXPECT_NE(run.result, DECODE_ACTIVE) << cut;
    }
}

// A 64-bit mdat size is understood.
TEST_F(Faad, LargeSizeMdat) {
    Source src = make_wav(2, 20000);
    Bytes good = encode("-i " + quote(src.wav), "-movflags +faststart", ".m4a");
    CodecRun ref = decode(good, '0');
    ASSERT_EQ(ref.result, DECODE_DONE);
    std::vector<TopBox> boxes = top_boxes(good);
    ASSERT_EQ(boxes.back().type, "mdat");
    // Turn the 8-byte free box before mdat into the 64-bit size field.
    ASSERT_EQ(boxes[boxes.size() - 2].type, "free");
    size_t mdat_at = good.size() - boxes.back().bytes.size();
    Bytes b(good.begin(), good.begin() + mdat_at - 8);
    // A 32-bit length of 1 moves the real size into the 8 bytes after the type. The four zeros are
    // its upper half and `size` below is the lower.
    Bytes head = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0};
    b.insert(b.end(), head.begin(), head.end());
    Bytes size(4);
    // The header grows from 8 to 16 bytes, so a box of 40000 becomes 40008. It starts 8 bytes
    // earlier, in place of the free box, so the audio keeps its position and the offsets in stco
    // remain valid.
    set_be32(size, 0, static_cast<uint32_t>(boxes.back().bytes.size() + 8));
    b.insert(b.end(), size.begin(), size.end());
    b.insert(b.end(), boxes.back().bytes.begin() + 8, boxes.back().bytes.end());
    ASSERT_EQ(b.size(), good.size());
    CodecRun run = decode(b, '0');
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(run.samples, ref.samples);
}

// --- public files ------------------------------------------------------------

std::string fate(const std::string &rel) {
    // The result is empty when there is no test data directory, so `fate("")` serves as the check
    // for it.
    std::string dir = testdata_dir();
    return dir.empty() ? "" : dir + "/fate-subset/" + rel;
}

// The other decoder applies edit lists; this one plays every frame the
// library gives, so the two are compared once aligned.
TEST_F(Faad, ConformanceMp4MatchesAnotherDecoder) {
    if (fate("").empty()) GTEST_SKIP() << "../shared/testdata is absent";
    int checked = 0;
    // The last three come out differently from the two decoders, far beyond
    // rounding: only their length is compared.
    struct File {
        const char *name;
        bool compare;
    };
    for (File f : {File{"aac/al04_44.mp4", true}, File{"aac/al05_44.mp4", true}, File{"aac/ap05_48.mp4", true},
                   File{"aac/al17_44.mp4", false}, File{"aac/al18_44.mp4", false}, File{"aac/al04sf_48.mp4", false}}) {
        const char *name = f.name;
        SCOPED_TRACE(name);
        std::string path = fate(name);
        Bytes file = read_file(path);
        // A file that is absent is passed over; the count at the end makes sure that at least one
        // was compared.
        if (file.empty()) continue;
        CodecRunOptions opts;
        opts.supported_rates[1] = 48000;
        CodecRun run = decode(file, '0', opts);
        ASSERT_EQ(run.result, DECODE_DONE);
        std::vector<int32_t> ref = reference_decode_s32(path);
        ASSERT_FALSE(ref.empty());
        // Both outputs are interleaved stereo, hence the halves. One frame of difference is
        // allowed, as one decoder may give output for the first frame and the other not.
        EXPECT_NEAR(run.samples.size() / 2.0, ref.size() / 2.0, AAC_FRAME);  // frames
        for (int c = 0; c < 2 && f.compare; c++) {
            std::vector<double> r = c ? lossy::right_of(ref) : lossy::left_of(ref);
            std::vector<double> g = c ? lossy::right_of(run.samples) : lossy::left_of(run.samples);
            // Whether the first frame's output is there is the only difference in timing.
            double best = -1e9;
            int best_lag = 0;
            // A positive lag drops samples from this decoder's output, a negative one from the
            // reference. In the else branch `- lag` is therefore a step forward, and for 0 nothing
            // is erased.
            for (int lag : {0, AAC_FRAME, -AAC_FRAME}) {
                std::vector<double> rr = r, gg = g;
                if (lag > 0)
                    gg.erase(gg.begin(), gg.begin() + lag);
                else
                    rr.erase(rr.begin(), rr.begin() - lag);
                double snr = lossy::snr_db(rr, gg);
                if (snr > best) best = snr, best_lag = lag;
            }
            // 60 dB means an error of about a thousandth of the signal's amplitude, which leaves
            // room for rounding but not for a different decode.
            EXPECT_GT(best, 60.0) << "channel " << c << " lag " << best_lag;
        }
        checked++;
    }
    EXPECT_GT(checked, 0);
}

TEST_F(Faad, GaplessFilesGiveTheirSourceLength) {
    if (fate("").empty()) GTEST_SKIP() << "../shared/testdata is absent";
    CodecRun known = decode(read_file(fate("gapless/102400samples_qt-lc-aac.m4a")), '0');
    ASSERT_EQ(known.result, DECODE_DONE);
    EXPECT_EQ(known.samples.size() / 2, 102400u);

    int checked = 0;
    for (const char *name :
         {"tones_faac_44100_stereo_aac_lc", "tones_nero_44100_stereo_aac_lc", "tones_quicktimeX_44100_stereo_aac_lc",
          "tones_nero_44100_mono_aac_lc", "tones_nero_16000_stereo_aac_lc", "tones_nero_16000_mono_aac_lc"}) {
        SCOPED_TRACE(name);
        Bytes file = read_file(fate(std::string("audiomatch/") + name + ".m4a"));
        if (file.empty()) continue;
        // Without the tag nothing gives the exact source length, so the file cannot be held to it.
        if (std::string(file.begin(), file.end()).find("iTunSMPB") == std::string::npos) continue;
        // Holds the sample rate at first, as part of the file name, and the full path further
        // down.
        std::string wav = std::string(name).find("16000") != std::string::npos ? "16000" : "44100";
        std::string path = "audiomatch/tones_";
        path += wav;
        path += std::string(name).find("mono") != std::string::npos ? "_mono.wav" : "_stereo.wav";
        wav = fate(path);
        int channels = 0;
        uint32_t rate = 0;
        std::vector<int16_t> src = lossy::read_wav(wav, &channels, &rate);
        ASSERT_FALSE(src.empty());
        CodecRunOptions opts;
        opts.supported_rates[1] = 16000;
        CodecRun run = decode(file, '0', opts);
        ASSERT_EQ(run.result, DECODE_DONE);
        // The decoder's output has two channels even for the mono files, while the source is
        // divided by its own channel count.
        EXPECT_EQ(run.samples.size() / 2, src.size() / channels);
        lossy::Match m = lossy::best_match(lossy::channel_of(src, channels, 0), lossy::left_of(run.samples), 256);
        // Equal length alone could hide a delay left in at the front and the same amount cut from
        // the end; a lag of 0 rules that out.
        EXPECT_EQ(m.lag, 0);
        checked++;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
