// DSF and DSDIFF decoding: every output layout against the file's own DSD
// bytes, PCM conversion by frequency and level, header reading in pieces,
// padding and the public DSD files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "core/log.h"
#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"
#include "support/codec_harness.h"
#include "support/dsd_gen.h"
#include "support/media.h"

namespace {

// The lookup runs once, on first use, and later calls share the entry.
const CodecEntry *dsd_codec() {
    static const CodecEntry *c = test_codec("dsd");
    return c;
}

// The same seed gives the same bytes, so each test can compare with its own input. n must be at
// least 1, since the last byte is modified.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    // Never a zero byte at the end: padding detection must stop there.
    v.back() |= 1;
    return v;
}

// DSD bytes of one channel that go into one output frame. PCM counts as 1 because the decimator
// makes one sample from each byte; the default covers the 16-bit and all DoP layouts.
uint32_t bytes_per_frame(DsdFormat f) {
    switch (f) {
    case PCM:
    case DSD_U8: return 1;
    case DSD_U32_LE:
    case DSD_U32_BE: return 4;
    default: return 2;
    }
}

// The DSD bytes of one half (0 left, 1 right) as laid out in `f`; fails the
// test when the bits outside the layout are not zero.
std::vector<uint8_t> unpack(const std::vector<int32_t> &samples, int half, DsdFormat f) {
    std::vector<uint8_t> out;
    // Samples alternate left and right, so starting at `half` and stepping by 2 stays in one
    // channel.
    for (size_t i = half; i < samples.size(); i += 2) {
        uint32_t s = static_cast<uint32_t>(samples[i]);
        switch (f) {
        case DSD_U8:
            EXPECT_EQ(s & 0x00FFFFFFu, 0u);
            out.push_back(s >> 24);
            break;
        // Both byte orders are read from the top down: in the decoded samples the earliest byte is
        // the highest, whichever order the format names. The same holds for the 32-bit pair below.
        case DSD_U16_LE:
        case DSD_U16_BE:
            EXPECT_EQ(s & 0xFFFFu, 0u);
            out.push_back(s >> 24);
            out.push_back((s >> 16) & 0xFF);
            break;
        case DSD_U32_LE:
        case DSD_U32_BE:
            for (int k = 3; k >= 0; k--) out.push_back((s >> (8 * k)) & 0xFF);
            break;
        // DoP keeps its two bytes in the middle, so 0x00123400 gives 12, 34. The top byte must
        // still be zero, which means no marker is present in these samples.
        default:
            EXPECT_EQ(s & 0xFF0000FFu, 0u);
            out.push_back((s >> 16) & 0xFF);
            out.push_back((s >> 8) & 0xFF);
            break;
        }
    }
    return out;
}

// What a channel must become: its bytes, the last frame filled with 0x69.
std::vector<uint8_t> padded(std::vector<uint8_t> v, uint32_t b) {
    while (v.size() % b) v.push_back(0x69);
    return v;
}

// Only the first entry of supported_rates is set, and it stands for the highest rate of the
// device. The default of 705600 is enough for every layout in LAYOUTS.
CodecRunOptions options(DsdFormat f, uint32_t highest_rate = 705600) {
    CodecRunOptions o;
    o.dsd_wanted = f;
    o.supported_rates[0] = highest_rate;
    return o;
}

// Amplitude (of full scale) of the component at `freq` in one channel.
double level_at(const std::vector<int32_t> &samples, int half, double rate, double freq, size_t skip) {
    // Correlating with both cosine and sine makes the result independent of the tone's phase.
    // `skip` counts frames and leaves out the start of the filter; at least one frame must remain,
    // as the sum is divided by n.
    double re = 0, im = 0;
    size_t n = 0;
    for (size_t i = 2 * skip + half; i < samples.size(); i += 2, n++) {
        double t = static_cast<double>(n) / rate;
        double v = samples[i] / 2147483648.0;
        re += v * std::cos(2 * M_PI * freq * t);
        im += v * std::sin(2 * M_PI * freq * t);
    }
    // A sine of amplitude a correlates to a * n / 2, hence the factor 2 / n.
    return 2 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

struct LayoutCase {
    const char *name;
    DsdFormat format;
    uint32_t bit_rate;
    uint32_t rate;  // expected output rate
};

// The expected rate is the bit rate divided by 8 and by the bytes per frame: 2822400 / 8 / 2 =
// 176400 for DoP, and 5644800 / 8 / 4 = 176400 for DSD_U32_LE.
const LayoutCase LAYOUTS[] = {
    {"dop64", DOP, 2822400, 176400},
    {"u8_64", DSD_U8, 2822400, 352800},
    {"u16le128", DSD_U16_LE, 5644800, 352800},
    {"u32le128", DSD_U32_LE, 5644800, 176400},
    {"u16be64", DSD_U16_BE, 2822400, 176400},
    {"u32be64", DSD_U32_BE, 2822400, 88200},
    {"dop24_128", DOP_S24_LE, 5644800, 352800},
    {"dop24_3_64", DOP_S24_3LE, 2822400, 176400},
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class DsdLayout : public ::testing::TestWithParam<LayoutCase> {};

// Each layout from DSF (both bit orders) and DSDIFF, stereo and mono, with a
// sample count that leaves a short last frame; a small odd-sized ring makes
// frames straddle its wrap point.
TEST_P(DsdLayout, BytesRateAndFormatFollowTheTable) {
    const LayoutCase &c = GetParam();
    const uint32_t b = bytes_per_frame(c.format);
    // 13289 bytes leave a remainder of 1 for both 2 and 4, so the two-byte layouts need one fill
    // byte at the end and the four-byte layouts three. Different seeds make swapped channels
    // visible.
    std::vector<uint8_t> left = random_bytes(3 * 4096 + 1001, 1), right = random_bytes(3 * 4096 + 1001, 2);
    // 50001 is not a multiple of 2 or 4, so the wrap point cannot stay aligned with the frames.
    for (uint32_t ring : {2097152u, 50001u}) {
        for (int container = 0; container < 3; container++) {
            for (bool mono : {false, true}) {
                SCOPED_TRACE(std::string("container ") + std::to_string(container) + (mono ? " mono" : " stereo") +
                             " ring " + std::to_string(ring));
                std::vector<std::vector<uint8_t>> chans = {left};
                if (!mono) chans.push_back(right);
                std::vector<uint8_t> file;
                if (container == 2) {
                    file = make_dsdiff(chans, c.bit_rate);
                } else {
                    DsfOptions d;
                    // Container 0 is DSF with the most significant bit first, 1 is DSF with the
                    // least significant bit first, and 2 is DSDIFF. All three must unpack to the
                    // same bytes.
                    d.lsb_first = container == 1;
                    file = make_dsf(chans, c.bit_rate, d);
                }
                CodecRunOptions o = options(c.format);
                o.streambuf_size = ring;
                o.feed_chunk = 20000;
                CodecRun run = run_codec(dsd_codec(), file, '?', '?', '?', '?', o);
                ASSERT_EQ(run.result, DECODE_DONE);
                ASSERT_EQ(run.track_rates, std::vector<uint32_t>{c.rate});
                EXPECT_EQ(run.dsd_format, c.format);
                EXPECT_EQ(unpack(run.samples, 0, c.format), padded(left, b));
                // A mono file must appear in both halves, so the right half is then compared with
                // the left input.
                EXPECT_EQ(unpack(run.samples, 1, c.format), padded(mono ? left : right, b));
            }
        }
    }
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Formats, DsdLayout, ::testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.name); });

// Without native output the decimator recovers each channel's tone at the
// DSD rate / 8, from either container and bit order alike.
TEST(DsdPcm, SineRecoveredAtOneEighthOfTheRate) {
    // 2822400 / 8 / 4 = 88200 bytes per channel, and so 88200 PCM frames.
    const uint32_t rate = 2822400, bytes = rate / 8 / 4;  // a quarter second
    // Different tones and levels on the two sides let the checks below tell leakage or a swap from
    // a correct result.
    std::vector<std::vector<uint8_t>> chans = {dsd_sine(rate, bytes, 1000, 0.5), dsd_sine(rate, bytes, 2500, 0.25)};
    DsfOptions lsb;
    lsb.lsb_first = true;
    std::vector<int32_t> first;
    for (const auto &file : {make_dsf(chans, rate), make_dsf(chans, rate, lsb), make_dsdiff(chans, rate)}) {
        // The highest rate of 44100 is far below the 352800 expected: it decides about DoP and
        // native output, but does not limit the PCM rate.
        CodecRun run = run_codec(dsd_codec(), file, '?', '?', '?', '?', options(PCM, 44100));
        ASSERT_EQ(run.result, DECODE_DONE);
        ASSERT_EQ(run.track_rates, std::vector<uint32_t>{rate / 8});
        EXPECT_EQ(run.dsd_format, PCM);
        ASSERT_EQ(run.samples.size(), 2u * bytes);
        EXPECT_NEAR(level_at(run.samples, 0, rate / 8.0, 1000, 1000), 0.5, 0.02);
        EXPECT_NEAR(level_at(run.samples, 1, rate / 8.0, 2500, 1000), 0.25, 0.02);
        EXPECT_LT(level_at(run.samples, 0, rate / 8.0, 2500, 1000), 0.005);
        EXPECT_LT(level_at(run.samples, 1, rate / 8.0, 1000, 1000), 0.005);
        // The first container sets the reference, and the other two must match it sample for
        // sample.
        if (first.empty())
            first = run.samples;
        else
            EXPECT_EQ(run.samples, first) << "containers and bit orders must decode alike";
    }
}

// The DoP or native rate is checked against the device's highest rate.
TEST(DsdPcm, FallsBackToPcmWhenTheDeviceIsTooSlow) {
    // Each row compares the rate the wanted layout needs with the highest one. DoP at 2822400
    // needs 176400, so 96000 is too slow and PCM results, at 2822400 / 8 = 352800. A rate equal to
    // the highest is accepted, as the first and third rows show.
    struct {
        DsdFormat wanted;
        uint32_t bit_rate, highest;
        DsdFormat got;
        uint32_t rate;
    } cases[] = {
        {DOP, 2822400, 176400, DOP, 176400},
        {DOP, 2822400, 96000, PCM, 352800},
        {DSD_U32_LE, 5644800, 176400, DSD_U32_LE, 176400},
        {DSD_U32_LE, 5644800, 88200, PCM, 705600},
        {DSD_U8, 2822400, 192000, PCM, 352800},
    };
    // 8192 bytes fill two blocks of 4096 and divide by 4, so neither padding nor fill bytes
    // disturb the frame count below.
    std::vector<uint8_t> ch = random_bytes(8192, 3);
    for (const auto &c : cases) {
        CodecRun run =
            run_codec(dsd_codec(), make_dsf({ch, ch}, c.bit_rate), '?', '?', '?', '?', options(c.wanted, c.highest));
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.dsd_format, c.got) << c.wanted << " at " << c.highest;
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{c.rate});
        EXPECT_EQ(run.samples.size(), 2u * 8192 / bytes_per_frame(c.got));
    }
}

// Six channels: only the first two blocks of each set are played.
TEST(DsdDsf, ExtraChannelsAreSkipped) {
    std::vector<std::vector<uint8_t>> chans;
    // Each channel has its own seed, so taking a block from the wrong channel shows. The 77 extra
    // bytes leave a short last block in every channel.
    for (uint32_t c = 0; c < 6; c++) chans.push_back(random_bytes(5 * 4096 + 77, 10 + c));
    CodecRun run = run_codec(dsd_codec(), make_dsf(chans, 2822400), '?', '?', '?', '?', options(DSD_U8));
    ASSERT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(unpack(run.samples, 0, DSD_U8), chans[0]);
    EXPECT_EQ(unpack(run.samples, 1, DSD_U8), chans[1]);
}

// A block set larger than the output room is continued where it stopped.
TEST(DsdDsf, BlockLargerThanTheOutputRoomContinues) {
    std::vector<uint8_t> l = random_bytes(3 * 65536 + 500, 20), r = random_bytes(3 * 65536 + 500, 21);
    DsfOptions d;
    d.block_size = 65536;
    CodecRunOptions o = options(DSD_U8);
    // A frame takes eight bytes, so at most 16384 frames fit and one block of 65536 DSD bytes
    // needs several decode calls. Position and remaining length in both channels' blocks must
    // carry over between them.
    o.outputbuf_size = 131072;  // room for half a block
    CodecRun run = run_codec(dsd_codec(), make_dsf({l, r}, 2822400, d), '?', '?', '?', '?', o);
    ASSERT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(unpack(run.samples, 0, DSD_U8), l);
    EXPECT_EQ(unpack(run.samples, 1, DSD_U8), r);
}

// A sample count that claims more than the data holds: the zero padding of
// the last block is dropped, and said so.
TEST(DsdDsf, ZeroPaddingOfAnOverlongCountIsTrimmed) {
    std::vector<uint8_t> l = random_bytes(4096 + 1000, 30), r = random_bytes(4096 + 1000, 31);
    DsfOptions d;
    // Samples are single bits, hence the factor 8. Each channel holds 5096 real bytes in two
    // blocks of 4096, which leaves 8192 - 5096 = 3096 zero bytes, the number in the log message.
    // The claimed count reaches beyond both blocks, so it cannot mark the end of the audio.
    d.claimed_samples = (4096 + 1000 + 50000) * 8ull;
    LogLevel saved = loglevel_decode;
    // The message is logged at info level. The old level is put back before the checks, so that a
    // failing one does not affect later tests.
    loglevel_decode = LOG_INFO;
    testing::internal::CaptureStderr();
    CodecRun run = run_codec(dsd_codec(), make_dsf({l, r}, 2822400, d), '?', '?', '?', '?', options(DSD_U8));
    std::string log = testing::internal::GetCapturedStderr();
    loglevel_decode = saved;
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(unpack(run.samples, 0, DSD_U8), l);
    EXPECT_EQ(unpack(run.samples, 1, DSD_U8), r);
    EXPECT_NE(log.find("Zero padding removed: 3096 bytes"), std::string::npos) << log;
}

// Steps one decode call by hand, with `input` added to streambuf first.
struct Stepper {
    explicit Stepper(DsdFormat f) {
        // The rings and global states are set up before open(), as the codec works on these shared
        // objects. Resetting output_status drops what an earlier test left there.
        ring_init(streambuf, 65536);
        ring_init(outputbuf, 1 << 20);
        stream_status.state = STREAM_HTTP;
        output_status = OutputStatus{};
        output_status.supported_rates[0] = 705600;
        output_status.dsd_format_wanted = f;
        // The lock is held to the end of the constructor, so it covers open() as well.
        std::lock_guard<std::mutex> g(decode_status.mutex);
        decode_status.direct = true;
        decode_status.new_stream = true;
        dsd_codec()->open('?', '?', '?', '?');
    }
    ~Stepper() { dsd_codec()->close(); }
    DecodePhase step(const uint8_t *data, size_t n) {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        {
            // The inner block releases the ring's lock before decode() runs, while
            // decode_status.mutex stays held around the call.
            std::lock_guard<std::mutex> s(streambuf.lock);
            // There is no check for room: the caller must keep the unread bytes plus n within the
            // 65536-byte ring. Advancing one byte at a time lets the ring handle its wrap point.
            for (size_t i = 0; i < n; i++) {
                *streambuf.write_pos = data[i];
                ring_advance_write(streambuf, 1);
            }
        }
        return dsd_codec()->decode();
    }
    uint32_t buffered() {
        std::lock_guard<std::mutex> s(streambuf.lock);
        return ring_used(streambuf);
    }
};

// A "fmt " chunk not yet wholly buffered waits without consuming it; a
// DSDIFF header longer than what has arrived is skipped through in pieces.
TEST(DsdHeader, ReadAcrossCalls) {
    std::vector<uint8_t> l = random_bytes(4096, 40), r = random_bytes(4096, 41);
    {
        std::vector<uint8_t> f = make_dsf({l, r}, 2822400);
        Stepper s(DSD_U8);
        // 60 bytes are the 28 of the DSD chunk and 32 of the 52 in the "fmt " chunk, so the codec
        // has to wait for more.
        EXPECT_EQ(s.step(f.data(), 60), DECODE_ACTIVE);
        EXPECT_EQ(s.buffered(), 60u - 28u) << "only the DSD chunk is consumed";
        // new_stream stays set until the header is complete; only then is the output rate known.
        EXPECT_TRUE(decode_status.new_stream);
        EXPECT_EQ(s.step(f.data() + 60, f.size() - 60), DECODE_ACTIVE);
        EXPECT_FALSE(decode_status.new_stream);
        EXPECT_EQ(output_status.rate_next, 352800u);
        // The one block of 4096 DSD bytes per channel becomes 4096 frames of two 32-bit samples,
        // all within this call.
        EXPECT_EQ(ring_used(outputbuf), 4096u * 8);
    }
    {
        // A header of this length exceeds the 65536-byte ring, so it can never be held whole and
        // each call has to discard what it has.
        std::vector<uint8_t> f = make_dsdiff({l, r}, 2822400, 100000);
        Stepper s(DSD_U8);
        size_t pos = 0;
        int calls = 0;
        // The loop ends when the header is done. The limit of 100 calls stops it if the codec
        // makes no progress.
        while (decode_status.new_stream && pos < f.size() && calls++ < 100) {
            size_t n = std::min<size_t>(30000, f.size() - pos);
            ASSERT_EQ(s.step(f.data() + pos, n), DECODE_ACTIVE);
            pos += n;
        }
        // Three pieces of 30000 bytes do not reach past 100000, so at least a fourth call is
        // needed.
        EXPECT_GT(calls, 3);
        EXPECT_FALSE(decode_status.new_stream);
        EXPECT_EQ(output_status.rate_next, 352800u);
    }
}

// Broken headers fail; files without DSD data end without audio.
TEST(DsdHeader, ErrorsAndEmptyFiles) {
    std::vector<uint8_t> ch = random_bytes(4096, 50);
    auto dsf = [&] { return make_dsf({ch, ch}, 2822400); };
    auto dff = [&] { return make_dsdiff({ch, ch}, 2822400); };
    // The file is passed by value, so each case changes a copy. Offsets into the "fmt " chunk are
    // written as 28 + n, since that chunk follows the 28-byte DSD chunk.
    auto set32 = [](std::vector<uint8_t> f, size_t at, uint32_t v) {
        std::memcpy(f.data() + at, &v, 4);
        return f;
    };
    std::vector<uint8_t> junk(20000, 0x11);
    std::vector<uint8_t> bad_form = dff();
    // The form type follows the 4-byte "FRM8" and its 8-byte size.
    std::memcpy(bad_form.data() + 12, "AIFF", 4);
    std::vector<uint8_t> dst = dff();
    // The audio chunk comes last: 2 * 4096 bytes of data preceded by a 12-byte header of id and
    // size, so this spot is its id.
    std::memcpy(dst.data() + dst.size() - 2 * 4096 - 12, "DST ", 4);  // compressed: no "DSD " chunk
    std::vector<uint8_t> zero_len = dsf();
    // The length is a 64-bit field right after the 4-byte chunk id.
    std::memset(zero_len.data() + 4, 0, 8);  // DSD chunk length 0
    std::vector<uint8_t> cut = dsf();
    cut.resize(50);  // ends inside "fmt "
    struct {
        const char *name;
        std::vector<uint8_t> file;
        DecodePhase result;
    } cases[] = {
        {"bad type", junk, DECODE_FAILED},
        {"bad FRM8 form", bad_form, DECODE_FAILED},
        {"DSF format id 1", set32(dsf(), 28 + 16, 1), DECODE_FAILED},
        {"block size 0", set32(dsf(), 28 + 44, 0), DECODE_FAILED},
        {"block size above the ring", set32(dsf(), 28 + 44, 1u << 30), DECODE_FAILED},
        {"no channels", set32(dsf(), 28 + 24, 0), DECODE_FAILED},
        {"chunk length 0", zero_len, DECODE_FAILED},
        {"DST compressed", dst, DECODE_DONE},
        {"header cut short", cut, DECODE_DONE},
    };
    for (const auto &c : cases) {
        CodecRunOptions o = options(DSD_U8);
        // A cap on the steps keeps a header that never advances from running on without end.
        o.max_steps = 1000;
        CodecRun run = run_codec(dsd_codec(), c.file, '?', '?', '?', '?', o);
        // DECODE_DONE is right for a file that is recognized but holds nothing playable,
        // DECODE_FAILED for a header that breaks the format. Neither may leave samples behind.
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_TRUE(run.samples.empty()) << c.name;
    }
}

// A track cut off mid-way leaves nothing behind for the next one.
TEST(DsdOpen, InterruptedTrackDoesNotLeakIntoTheNext) {
    std::vector<uint8_t> a = random_bytes(6 * 4096, 60);
    std::vector<std::vector<uint8_t>> six(6, a);
    std::vector<uint8_t> first = make_dsf(six, 2822400);
    {
        Stepper s(DSD_U8);
        // 92 bytes are the headers: 28 for DSD, 52 for "fmt " and 12 for the start of the data
        // chunk. Leaving the scope then closes the codec in the middle of the track.
        ASSERT_EQ(s.step(first.data(), 92 + 6 * 4096), DECODE_ACTIVE);  // one set, then four blocks to skip
    }
    std::vector<uint8_t> l = random_bytes(5000, 61), r = random_bytes(5000, 62);
    // A skip count kept from the first track would swallow the start of this one, and the left
    // channel would no longer match.
    CodecRun run = run_codec(dsd_codec(), make_dsf({l, r}, 2822400), '?', '?', '?', '?', options(DSD_U8));
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(unpack(run.samples, 0, DSD_U8), l);
}

// An empty result means that there is no test data directory. It is not a path to open, so tests
// go through NEED_PUBLIC first.
std::string public_file(const std::string &rel) {
    std::string dir = testdata_dir();
    return dir.empty() ? "" : dir + "/" + rel;
}

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80.
uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; i++) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

// One channel of a byte-interleaved stream.
std::vector<uint8_t> deinterleave(const std::vector<uint8_t> &v, size_t channels, size_t c) {
    std::vector<uint8_t> out;
    // Channel c starts at index c and recurs every `channels` bytes: for stereo, c = 1 takes bytes
    // 1, 3, 5.
    for (size_t i = c; i < v.size(); i += channels) out.push_back(v[i]);
    return out;
}

// The argument must be a plain variable name, as it is also pasted into a new one:
// NEED_PUBLIC(mono) declares mono_file. The macro must stand directly in the test body, because
// skipping and failing both return from the enclosing function. A missing directory skips the
// test, but a missing file in an existing directory fails it.
#define NEED_PUBLIC(path)                                                       \
    std::string path##_file = public_file(path);                                \
    if (testdata_dir().empty()) GTEST_SKIP() << "../shared/testdata is absent"; \
    ASSERT_FALSE(read_file(path##_file).empty()) << path##_file

// The native output equals the raw payloads shipped beside the files.
TEST(DsdPublic, NativeBytesEqualTheRawPayloads) {
    const std::string mono = "dsd-1khz-tones/test/1kHz_mono_p.dsf";
    NEED_PUBLIC(mono);
    std::vector<uint8_t> raw = read_file(public_file("dsd-1khz-tones/test/1kHz_mono_p.dsd"));
    CodecRunOptions o = options(DSD_U8);
    o.feed_chunk = 65536;
    CodecRun run = run_codec(dsd_codec(), read_file(mono_file), '?', '?', '?', '?', o);
    ASSERT_EQ(run.result, DECODE_DONE);
    std::vector<uint8_t> want;
    // The count of 14112000 one-bit samples gives 1764000 bytes; anything after them in the raw
    // file is not compared. unpack() returns the earliest bit on top, so each raw byte is
    // reversed.
    for (size_t i = 0; i < 14112000 / 8; i++) want.push_back(reversed(raw[i]));  // LSB first in the file
    EXPECT_EQ(unpack(run.samples, 0, DSD_U8), want);
    EXPECT_EQ(unpack(run.samples, 1, DSD_U8), want);

    std::vector<uint8_t> inter = read_file(public_file("dsd-1khz-tones/test/1kHz_stereo_i.dsd"));
    // Both files must yield the same audio, whatever the state of the tag in the second. Their
    // bytes are compared without reversal, as DSDIFF stores the earliest bit on top.
    for (const char *dff :
         {"dsd-1khz-tones/id3_test/dff/1kHz_stereo_i.dff", "dsd-1khz-tones/id3_test/dff/1kHz_stereo_i_brokenid3.dff"}) {
        run = run_codec(dsd_codec(), read_file(public_file(dff)), '?', '?', '?', '?', options(DOP));
        ASSERT_EQ(run.result, DECODE_DONE) << dff;
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{176400});
        EXPECT_EQ(unpack(run.samples, 0, DOP), deinterleave(inter, 2, 0)) << dff;
        EXPECT_EQ(unpack(run.samples, 1, DOP), deinterleave(inter, 2, 1)) << dff;
    }
}

// DSF and DSDIFF files of the same content give the same frames.
TEST(DsdPublic, PairsGiveTheSameFrames) {
    const std::string first = "taglib-data/tests/data/empty10ms.dsf";
    NEED_PUBLIC(first);
    const char *pairs[][2] = {
        {"taglib-data/tests/data/empty10ms.dsf", "taglib-data/tests/data/empty10ms.dff"},
        {"mutagen-data/tests/data/5644800-2ch-s01-silence.dsf", "mutagen-data/tests/data/5644800-2ch-s01-silence.dff"},
    };
    // The three formats take 2, 4 and 1 DSD bytes per frame, so the pairs are compared with
    // different fill at the end and also through the decimator.
    for (DsdFormat f : {DOP, DSD_U32_BE, PCM}) {
        for (const auto &p : pairs) {
            CodecRun a = run_codec(dsd_codec(), read_file(public_file(p[0])), '?', '?', '?', '?', options(f));
            CodecRun b = run_codec(dsd_codec(), read_file(public_file(p[1])), '?', '?', '?', '?', options(f));
            EXPECT_EQ(a.result, DECODE_DONE);
            EXPECT_EQ(b.result, DECODE_DONE);
            // Two empty results would compare equal, so this makes sure that there was something
            // to compare.
            EXPECT_FALSE(a.samples.empty()) << p[0];
            EXPECT_EQ(a.samples, b.samples) << p[0] << " format " << f;
            EXPECT_EQ(a.track_rates, b.track_rates);
        }
    }
}

// Compressed, empty and tagged files end cleanly, with audio only where the
// file has some.
TEST(DsdPublic, OtherFilesEndCleanly) {
    const std::string dst = "fate-subset/dst/dst-64fs44-2ch.dff";
    NEED_PUBLIC(dst);
    // At DSD_U8 one frame takes one byte per channel: 75200 bytes of stereo data give 37600
    // frames, and a count of one-bit samples is divided by 8.
    struct {
        const char *path;
        size_t frames;  // DSD_U8 frames expected
    } cases[] = {
        {"fate-subset/dst/dst-64fs44-2ch.dff", 0},
        {"mutagen-data/tests/data/5644800-2ch-s01-silence-dst.dff", 0},
        {"mutagen-data/tests/data/2822400-1ch-0s-silence.dff", 0},
        {"mutagen-data/tests/data/2822400-1ch-0s-silence.dsf", 0},
        {"mutagen-data/tests/data/with-id3.dsf", 0},
        {"mutagen-data/tests/data/without-id3.dsf", 0},
        {"music-metadata-samples/test/samples/dsdiff/DSD64.dff", 75200 / 2},
        {"dsd-1khz-tones/id3_test/1kHz_mono_brokenid3.dsf", 14112000 / 8},
        {"dsd-1khz-tones/test/1kHz_stereo_128.dsf", 11289600 / 8},
    };
    for (const auto &c : cases) {
        CodecRunOptions o = options(DSD_U8);
        o.max_steps = 20000;
        CodecRun run = run_codec(dsd_codec(), read_file(public_file(c.path)), '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE) << c.path;
        // Each frame has two samples, for mono files as well, because the single channel is played
        // on both sides.
        EXPECT_EQ(run.samples.size(), 2 * c.frames) << c.path;
    }
}

}  // namespace
