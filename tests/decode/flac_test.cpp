// FLAC and Ogg FLAC decoding, checked bit for bit against the samples the
// encoder was given and against the public decoder test set.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "support/codec_harness.h"
#include "support/media.h"
#include "support/tsv.h"

namespace {

using Bytes = std::vector<uint8_t>;

CodecEntry *flac() {
    static CodecEntry *entry = test_codec("flac");
    return entry;
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

// A signal with a tone and noise, as raw little-endian signed samples for the
// encoder, and the frames the player must produce from it.
struct Signal {
    Bytes raw;
    std::vector<int32_t> frames;  // interleaved left,right, left-justified
};

Signal make_signal(uint32_t count, int channels, int bits, uint32_t seed) {
    Signal s;
    int bytes = (bits + 7) / 8;
    double full = std::ldexp(1.0, bits - 1) - 1;
    uint32_t rnd = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < count; i++) {
        int32_t ch[2] = {0, 0};
        for (int c = 0; c < channels; c++) {
            rnd = rnd * 1664525u + 1013904223u;
            double noise = (static_cast<int32_t>(rnd >> 8) / 8388608.0 - 1.0) * 0.05;
            double v = 0.7 * std::sin(2 * M_PI * (440.0 + 110 * c) * i / 44100.0 + seed) + noise;
            int32_t x = static_cast<int32_t>(std::lround(v * full));
            x = std::max<int32_t>(std::min<int32_t>(x, static_cast<int32_t>(full)), -static_cast<int32_t>(full) - 1);
            for (int b = 0; b < bytes; b++) s.raw.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * b)));
            if (c < 2) ch[c] = static_cast<int32_t>(static_cast<uint32_t>(x) << (32 - bits));
        }
        s.frames.push_back(ch[0]);
        s.frames.push_back(channels >= 2 ? ch[1] : ch[0]);
    }
    return s;
}

// Encodes raw samples with the flac tool; empty on failure.
Bytes encode(const Bytes &raw, int channels, int bits, uint32_t rate, const std::string &extra) {
    static int serial = 0;
    std::string base = test_temp_dir() + "/flac" + std::to_string(serial++);
    write_file(base + ".raw", raw);
    std::string cmd =
        "flac -s -f --force-raw-format --endian=little --sign=signed --channels=" + std::to_string(channels) +
        " --bps=" + std::to_string(bits) + " --sample-rate=" + std::to_string(rate) + " " + extra + " -o " +
        quote(base + ".out") + " " + quote(base + ".raw") + " 2>/dev/null";
    if (run_command(cmd) != 0) return {};
    return read_file(base + ".out");
}

CodecRunOptions rates_options() {
    CodecRunOptions o;
    const uint32_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 0};
    std::copy(std::begin(rates), std::end(rates), o.supported_rates);
    return o;
}

// A step that never returns would hang the whole test program: fail instead.
CodecRun run_codec_bounded(const Bytes &file, uint8_t container, const CodecRunOptions &o) {
    auto run = std::async(std::launch::async, [&] { return run_codec(flac(), file, container, '?', '?', '?', o); });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "decode run did not end within 60 s: a step hangs\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    return run.get();
}

class FlacTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("flac")) GTEST_SKIP() << "flac encoder not installed";
    }
};

struct EncodeCase {
    int bits, channels;
    uint32_t rate;
    const char *options;
};

// Encoded signals of the widths the encoder takes raw, mono and stereo, odd
// block sizes and both containers come out exactly as the samples that went
// in (12, 15 and 20 bits come from the public test set).
TEST_F(FlacTest, DecodesEncodedSignalsBitExact) {
    const EncodeCase cases[] = {
        {16, 2, 44100, ""},
        {16, 1, 48000, ""},
        {8, 2, 44100, ""},
        {8, 1, 44100, "--blocksize=1001 --lax"},
        {24, 2, 96000, "--blocksize=4607"},
        {24, 1, 192000, ""},
        {32, 2, 44100, ""},
        {16, 2, 44100, "--ogg"},
        {24, 2, 48000, "--ogg --blocksize=333 --lax"},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bit " << c.channels << " ch " << c.rate << " " << c.options);
        Signal sig = make_signal(30011, c.channels, c.bits, c.bits + c.channels);
        Bytes file = encode(sig.raw, c.channels, c.bits, c.rate, c.options);
        ASSERT_FALSE(file.empty());
        bool ogg = std::strstr(c.options, "--ogg") != nullptr;
        CodecRun run = run_codec(flac(), file, ogg ? 'o' : '?', '?', '?', '?', rates_options());
        EXPECT_EQ(run.result, DECODE_DONE);
        ASSERT_EQ(run.track_rates.size(), 1u);
        EXPECT_EQ(run.track_rates[0], c.rate);
        EXPECT_EQ(run.dsd_format, PCM);
        ASSERT_EQ(run.samples.size(), sig.frames.size());
        EXPECT_TRUE(run.samples == sig.frames);
    }
}

// Input trickling in small pieces makes the library wait for more; the
// result must not change.
TEST_F(FlacTest, SmallFeedsGiveTheSameSamples) {
    Signal sig = make_signal(20000, 2, 16, 3);
    Bytes file = encode(sig.raw, 2, 16, 44100, "");
    ASSERT_FALSE(file.empty());
    CodecRunOptions o = rates_options();
    o.feed_chunk = 977;
    CodecRun run = run_codec(flac(), file, '?', '?', '?', '?', o);
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_TRUE(run.samples == sig.frames);
}

// A metadata block or frame that ends beyond the buffered input, on a stream
// still open, once made a step spin inside the library until the network
// delivered (for ever when it stalled), and a read of nothing would have
// ended the stream. The read now waits for the rest of the unit.
TEST_F(FlacTest, UnitLongerThanTheBufferedInputWaitsForTheRest) {
    Signal sig = make_signal(30000, 2, 24, 9);
    const char *options[] = {"--padding=100000", "--padding=100000 --ogg", "--blocksize=16384 --lax -0"};
    for (const char *opt : options) {
        SCOPED_TRACE(opt);
        Bytes file = encode(sig.raw, 2, 24, 44100, opt);
        ASSERT_FALSE(file.empty());
        for (size_t chunk : {size_t(509), size_t(4096)}) {
            SCOPED_TRACE(chunk);
            CodecRunOptions o = rates_options();
            o.network = true;
            o.feed_chunk = chunk;
            o.max_steps = static_cast<int>(file.size() / chunk + 2000);
            CodecRun run = run_codec_bounded(file, std::strstr(opt, "--ogg") ? 'o' : '?', o);
            EXPECT_EQ(run.result, DECODE_DONE);
            ASSERT_EQ(run.samples.size(), sig.frames.size());
            EXPECT_TRUE(run.samples == sig.frames);
        }
    }
}

// A stream whose frames are longer than its STREAMINFO declares, arriving in
// pieces smaller than a frame: once the largest declared frame size decided
// where a step might run dry and such frames were dropped. Every frame plays.
TEST_F(FlacTest, FramesLongerThanDeclaredPlayWhole) {
    // Frames above the decode threshold (16384 bytes), so that they straddle
    // the end of the buffered input.
    const uint32_t block = 16384;
    Signal sig = make_signal(block * 40, 2, 16, 8);
    Bytes file = encode(sig.raw, 2, 16, 44100, "--blocksize=16384 --lax");
    ASSERT_GT(file.size(), 42u);
    ASSERT_EQ(std::memcmp(file.data(), "fLaC", 4), 0);
    file[15] = 0;  // declared largest frame: 256 bytes
    file[16] = 1;
    file[17] = 0;
    CodecRunOptions o = rates_options();
    o.network = true;
    o.feed_chunk = 3000;
    o.max_steps = 5000;
    CodecRun run = run_codec_bounded(file, '?', o);
    EXPECT_EQ(run.result, DECODE_DONE);
    ASSERT_EQ(run.samples.size(), sig.frames.size());
    EXPECT_TRUE(run.samples == sig.frames);
}

// Closing while the library waits mid-unit abandons that unit: the next
// stream decodes whole.
TEST_F(FlacTest, CloseWhileWaitingMidUnitLeavesTheNextStreamWhole) {
    Signal sig = make_signal(20000, 2, 16, 4);
    Bytes padded = encode(sig.raw, 2, 16, 44100, "--padding=100000");
    ASSERT_FALSE(padded.empty());
    CodecRunOptions o = rates_options();
    o.network = true;
    o.feed_chunk = 4096;
    o.max_steps = 10;  // stops inside the padding block, the stream still open
    CodecRun cut = run_codec_bounded(padded, '?', o);
    EXPECT_EQ(cut.result, DECODE_ACTIVE);
    CodecRun run = run_codec(flac(), padded, '?', '?', '?', '?', rates_options());
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_TRUE(run.samples == sig.frames);
}

// A 65535-frame block is larger than the room the decode thread waits for;
// what does not fit is written at the next steps, in order.
TEST_F(FlacTest, BlockLargerThanFreeRoomIsWrittenWhole) {
    Signal sig = make_signal(200000, 2, 16, 5);
    Bytes file = encode(sig.raw, 2, 16, 44100, "--blocksize=65535 --lax");
    ASSERT_FALSE(file.empty());
    CodecRunOptions o = rates_options();
    o.outputbuf_size = 300000;
    o.max_steps = 5000;
    CodecRun run = run_codec(flac(), file, '?', '?', '?', '?', o);
    EXPECT_EQ(run.result, DECODE_DONE);
    ASSERT_EQ(run.samples.size(), sig.frames.size());
    EXPECT_TRUE(run.samples == sig.frames);
}

// Marker bytes 0x05/0xFA alternating in the top byte of 24-bit samples.
Signal dop_signal(uint32_t count, uint32_t break_at) {
    Signal s;
    uint32_t rnd = 77;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t marker = (i % 2) ? 0xFA : 0x05;
        if (i == break_at) marker = 0x12;
        for (int c = 0; c < 2; c++) {
            rnd = rnd * 1664525u + 1013904223u;
            uint32_t v = (static_cast<uint32_t>(marker) << 16) | ((rnd >> 8) & 0xFFFF);
            s.raw.push_back(v & 0xFF);
            s.raw.push_back((v >> 8) & 0xFF);
            s.raw.push_back((v >> 16) & 0xFF);
            s.frames.push_back(static_cast<int32_t>(v << 8));
        }
    }
    return s;
}

TEST_F(FlacTest, DopMarkersSwitchTheTrackToDop) {
    struct {
        uint32_t break_at;
        DsdFormat wanted, expect;
    } cases[] = {
        {UINT32_MAX, PCM, DOP},
        {UINT32_MAX, DOP_S24_3LE, DOP_S24_3LE},
        {UINT32_MAX, DOP_S24_LE, DOP_S24_LE},
        {20, PCM, PCM},  // a foreign byte before 32 good frames: plain PCM
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "break " << c.break_at << " wanted " << c.wanted);
        Signal sig = dop_signal(40000, c.break_at);
        Bytes file = encode(sig.raw, 2, 24, 176400, "");
        ASSERT_FALSE(file.empty());
        CodecRunOptions o = rates_options();
        o.dsd_wanted = c.wanted;
        CodecRun run = run_codec(flac(), file, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.dsd_format, c.expect);
        ASSERT_EQ(run.track_rates.size(), 1u);
        EXPECT_EQ(run.track_rates[0], 176400u);
        EXPECT_TRUE(run.samples == sig.frames);
    }
}

TEST_F(FlacTest, TruncatedAndGarbageInputEndsCleanly) {
    Signal sig = make_signal(30000, 2, 16, 9);
    Bytes file = encode(sig.raw, 2, 16, 44100, "");
    ASSERT_FALSE(file.empty());
    Bytes cut(file.begin(), file.begin() + file.size() / 2);
    Bytes garbage(100000);
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    Bytes damaged = file;
    for (size_t i = 4000; i < damaged.size(); i += 5000) damaged[i] ^= 0x5A;
    const Bytes *inputs[] = {&cut, &garbage, &damaged};
    for (const Bytes *in : inputs) {
        CodecRunOptions o = rates_options();
        o.max_steps = 20000;
        CodecRun run = run_codec(flac(), *in, '?', '?', '?', '?', o);
        EXPECT_TRUE(run.result == DECODE_DONE || run.result == DECODE_FAILED) << run.result;
        EXPECT_LE(run.samples.size(), sig.frames.size());
    }
    // The cut stream still plays what it holds, exactly.
    CodecRun run = run_codec(flac(), cut, '?', '?', '?', '?', rates_options());
    ASSERT_GT(run.samples.size(), 0u);
    EXPECT_TRUE(std::equal(run.samples.begin(), run.samples.end(), sig.frames.begin()));
}

// In processing mode a block larger than the stage's input buffer reaches
// the stage in pieces, none of them lost.
TEST_F(FlacTest, ProcessingModeHandsLargeBlocksOverInPieces) {
    Signal sig = make_signal(100000, 2, 16, 11);
    Bytes file = encode(sig.raw, 2, 16, 44100, "--blocksize=65535 --lax");
    ASSERT_FALSE(file.empty());
    CodecRunOptions o;
    o.processing = true;
    o.in_frames = flac()->min_space / FRAME_BYTES;
    CodecRun d = run_codec(flac(), file, '?', '?', '?', '?', o);
    EXPECT_EQ(d.result, DECODE_DONE);
    EXPECT_LE(*std::max_element(d.step_frames.begin(), d.step_frames.end()), o.in_frames);
    EXPECT_TRUE(d.samples == sig.frames);
}

// Through codec_open: two native streams share the decoder object after a
// reset; an Ogg stream after them gets a new object bound to Ogg, and a
// native one after that again a new one.
TEST_F(FlacTest, ContainerChangesReopenTheDecoder) {
    Signal a = make_signal(15000, 2, 16, 21), b = make_signal(17000, 1, 24, 22), c = make_signal(9000, 2, 16, 23);
    Bytes fa = encode(a.raw, 2, 16, 44100, ""), fb = encode(b.raw, 1, 24, 48000, "");
    Bytes fc = encode(c.raw, 2, 16, 44100, "--ogg"), fd = encode(a.raw, 2, 16, 44100, "");
    ASSERT_FALSE(fa.empty() || fb.empty() || fc.empty() || fd.empty());
    build_registry("flac", "");
    struct {
        const Bytes *file;
        uint8_t size;
        const Signal *sig;
    } seq[] = {{&fa, '1', &a}, {&fb, '1', &b}, {&fc, 'o', &c}, {&fd, '1', &a}};
    for (const auto &s : seq) {
        SCOPED_TRACE(testing::Message() << "container " << s.size);
        codec_open('f', s.size, '?', '?', '?');
        CodecRun d = run_opened_codec(current_codec, *s.file);
        EXPECT_EQ(d.result, DECODE_DONE);
        EXPECT_TRUE(d.samples == s.sig->frames);
    }
    std::lock_guard<std::mutex> g(decode_status.mutex);
    if (current_codec) current_codec->close();
    current_codec = nullptr;
}

// --- the public decoder test set ------------------------------------------

struct InfoRow {
    std::string file;
    int channels = 0, bits = 0;
    std::string md5;
};

std::vector<InfoRow> read_streaminfo(const std::string &dir) {
    std::vector<InfoRow> rows;
    for (const auto &f : read_tsv(dir + "/STREAMINFO.tsv")) {
        if (f.empty()) continue;
        InfoRow r;
        r.file = f[0];
        if (f.size() >= 9) {
            r.channels = std::atoi(f[1].c_str());
            r.bits = std::atoi(f[2].c_str());
            r.md5 = f[8];
        }
        rows.push_back(r);
    }
    return rows;
}

// MD5 over the samples at the stream's own width, little-endian, in whole
// bytes: what the encoder stores in STREAMINFO.
std::string samples_md5(const std::vector<int32_t> &samples, int channels, int bits) {
    int bytes = (bits + 7) / 8;
    Bytes raw;
    raw.reserve(samples.size() / 2 * channels * bytes);
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        for (int c = 0; c < channels; c++) {
            uint32_t v = static_cast<uint32_t>(samples[i + c] >> (32 - bits));
            for (int b = 0; b < bytes; b++) raw.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(raw.data(), raw.size(), digest, &len, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned i = 0; i < len; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 2 * len);
}

// flac -d of the first two channels, left-justified like the player's frames.
std::vector<int32_t> reference_two_channels(const std::string &path, int channels, int bits) {
    std::string out = test_temp_dir() + "/ref.raw";
    std::string cmd = "flac -s -d -f --force-raw-format --endian=little --sign=signed -o " + quote(out) + " " +
                      quote(path) + " 2>/dev/null";
    if (run_command(cmd) != 0) return {};
    Bytes raw = read_file(out);
    int bytes = (bits + 7) / 8;
    std::vector<int32_t> frames;
    size_t stride = static_cast<size_t>(channels) * bytes;
    for (size_t off = 0; off + stride <= raw.size(); off += stride) {
        for (int c = 0; c < 2; c++) {
            uint32_t v = 0;
            for (int b = 0; b < bytes; b++) v |= static_cast<uint32_t>(raw[off + c * bytes + b]) << (8 * b);
            frames.push_back(static_cast<int32_t>(v << (32 - 8 * bytes)));
        }
    }
    return frames;
}

class FlacConformance : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        std::string root = testdata_dir();
        if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent: no public FLAC test set";
        dir = root + "/flac-test-files";
    }
};

TEST_F(FlacConformance, StreamsDecodeToTheirStoredMd5) {
    int checked = 0, multichannel = 0;
    for (const InfoRow &r : read_streaminfo(dir)) {
        if (r.file.rfind("faulty/", 0) == 0 || r.md5.empty() || r.md5 == std::string(32, '0')) continue;
        SCOPED_TRACE(r.file);
        Bytes file = read_file(dir + "/" + r.file);
        ASSERT_FALSE(file.empty());
        CodecRunOptions o = rates_options();
        o.streambuf_size = 4 * 1024 * 1024;
        CodecRun run = run_codec(flac(), file, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        if (r.channels <= 2) {
            EXPECT_EQ(samples_md5(run.samples, r.channels, r.bits), r.md5);
            checked++;
        } else {
            std::vector<int32_t> ref = reference_two_channels(dir + "/" + r.file, r.channels, r.bits);
            ASSERT_FALSE(ref.empty());
            EXPECT_TRUE(run.samples == ref);
            multichannel++;
        }
    }
    EXPECT_EQ(checked, 50);
    EXPECT_EQ(multichannel, 6);
}

TEST_F(FlacConformance, ChangingAndFaultyStreamsEndCleanly) {
    int seen = 0;
    for (const InfoRow &r : read_streaminfo(dir)) {
        bool odd = r.file.rfind("faulty/", 0) == 0 || r.md5.empty() || r.md5 == std::string(32, '0');
        if (!odd) continue;
        SCOPED_TRACE(r.file);
        Bytes file = read_file(dir + "/" + r.file);
        CodecRunOptions o = rates_options();
        o.streambuf_size = 4 * 1024 * 1024;
        o.max_steps = 100000;
        CodecRun run = run_codec(flac(), file, '?', '?', '?', '?', o);
        EXPECT_TRUE(run.result == DECODE_DONE || run.result == DECODE_FAILED) << run.result;
        EXPECT_EQ(run.samples.size() % 2, 0u);
        seen++;
    }
    EXPECT_GE(seen, 17);
}

}  // namespace
