// WMA and ALAC through FFmpeg: ALAC bit for bit, WMA against the source and
// against its own chunked form, the chunk parser on its own, and the public
// WMA Lossless file against its reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/version.h>
}

#include "core/log.h"
#include "core/ring.h"
#include "core/util.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "decode/ff.h"
#include "output/output_api.h"
#include "stream/stream_api.h"
#include "support/codec_harness.h"
#include "support/media.h"

namespace {

const CodecEntry *codec(const char *name) { return test_codec(name); }

// A tone with some noise, left and right different; `bits` 16 or 24.
std::vector<int32_t> signal(size_t frames, int channels, int bits, uint32_t seed) {
    std::vector<int32_t> v;
    // The generator runs from the seed alone, so a given call yields the same samples on each run
    // and a mismatch can be reproduced.
    uint32_t x = seed * 2654435761u;
    // The largest positive sample: 32767 at 16 bits, 8388607 at 24.
    double full = (1 << (bits - 1)) - 1;
    for (size_t i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            x = x * 1103515245u + 12345u;
            // The low bits of such a generator repeat quickly, so they are shifted out. The
            // remainder 0 to 2000 then maps to -1.0 to 1.0.
            double noise = ((x >> 8) % 2001) / 1000.0 - 1.0;
            // Left is 440 Hz and right 660 Hz, so swapped channels show up. The peak is at most
            // 0.65 of full scale, which leaves no sample to clip.
            double s = 0.6 * std::sin(2 * M_PI * (440.0 + 220 * c) * i / 44100.0) + 0.05 * noise;
            v.push_back(static_cast<int32_t>(std::lround(s * full)));
        }
    }
    return v;
}

// Writes samples lowest byte first with no header. At 24 bits the top byte, a mere copy of the
// sign, is dropped: -2 becomes FE FF FF.
std::string write_raw(const std::string &name, const std::vector<int32_t> &s, int bits) {
    std::vector<uint8_t> b;
    for (int32_t v : s)
        for (int k = 0; k < bits / 8; k++) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    std::string path = test_temp_dir() + "/" + name;
    write_file(path, b);
    return path;
}

// Encodes raw PCM with ffmpeg; returns the file's bytes (empty on failure).
std::vector<uint8_t> encode(const std::string &raw, int bits, int channels, const std::string &out_args,
                            const std::string &out) {
    std::string path = test_temp_dir() + "/" + out;
    // Raw PCM carries no description of itself, so the sample format, rate and channel count must
    // precede -i. The -y lets a rerun overwrite the old file instead of stopping at a prompt.
    std::string cmd = "ffmpeg -v error -y -f " + std::string(bits == 16 ? "s16le" : "s24le") + " -ar 44100 -ac " +
                      std::to_string(channels) + " -i " + raw + " " + out_args + " " + path;
    if (run_command(cmd) != 0) return {};
    return read_file(path);
}

// The source as frames: left-justified, mono on both halves.
std::vector<int32_t> expected_frames(const std::vector<int32_t> &s, int channels, int bits) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < s.size(); i += channels) {
        // The shift goes through unsigned because shifting a negative signed value left is not
        // defined in older C++. A 16-bit sample of 1 becomes 65536, and -1 becomes 0xFFFF0000.
        int32_t l = static_cast<int32_t>(static_cast<uint32_t>(s[i]) << (32 - bits));
        int32_t r = channels == 1 ? l : static_cast<int32_t>(static_cast<uint32_t>(s[i + 1]) << (32 - bits));
        out.push_back(l);
        out.push_back(r);
    }
    return out;
}

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body;
// in a helper it would leave the helper and the test would go on.
#define NEED_FFMPEG() \
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed"

TEST(FfAlac, BitExactAt16And24BitsMonoAndStereo) {
    NEED_FFMPEG();
    struct {
        int bits, channels;
    } cases[] = {{16, 2}, {24, 2}, {16, 1}, {24, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels");
        // 45334 frames is not a multiple of ALAC's usual 4096-frame packet, so the end of the
        // stream is a short packet that must come out at its true length. The seed differs for
        // each case.
        std::vector<int32_t> src = signal(44100 + 1234, c.channels, c.bits, c.bits + c.channels);
        std::string name = "alac" + std::to_string(c.bits) + "_" + std::to_string(c.channels);
        std::string raw = write_raw(name + ".raw", src, c.bits);
        // The moov box first: the input is not seekable.
        std::vector<uint8_t> m4a = encode(raw, c.bits, c.channels, "-c:a alac -movflags +faststart", name + ".m4a");
        ASSERT_FALSE(m4a.empty());
        CodecRunOptions o;
        o.feed_chunk = 40000;
        CodecRun run = run_codec(codec("alac"), m4a, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{44100});
        EXPECT_EQ(run.dsd_format, PCM);
        EXPECT_TRUE(run.samples == expected_frames(src, c.channels, c.bits)) << "output differs from the source";
    }
}

// The index after the audio: FFmpeg reads a view of the file made of the
// stream and the fetched end, and the output is the same bit for bit.
TEST(FfAlac, IndexAfterTheAudioPlaysFromTheFetchedEnd) {
    NEED_FFMPEG();
    std::vector<int32_t> src = signal(3 * 44100 + 77, 2, 16, 5);
    std::string raw = write_raw("last.raw", src, 16);
    std::vector<uint8_t> m4a = encode(raw, 16, 2, "-c:a alac", "last.m4a");
    ASSERT_GT(m4a.size(), 16u);
    // A box starts with its big-endian size, so this is also the offset just past ftyp. FFmpeg
    // puts an 8-byte free box there, which places the size of mdat at +8 and its type at +12.
    uint32_t ftyp = get_be32(m4a.data());
    ASSERT_EQ(std::memcmp(m4a.data() + ftyp + 12, "mdat", 4), 0) << "moov not after mdat";
    // A named object lives to the end of the test, so the index source covers both cases below.
    IndexFromFile index(test_temp_dir() + "/last.m4a");
    struct Case {
        size_t chunk;
        uint32_t ring;
    } cases[] = {{40000, 2097152}, {3001, 100000}};
    // The first ring can hold the whole file. The second, with small feeds, is much smaller than
    // the file, so the audio has to pass through it in several turns.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        CodecRunOptions o;
        o.feed_chunk = c.chunk;
        o.streambuf_size = c.ring;
        CodecRun run = run_codec(codec("alac"), m4a, '?', '?', '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{44100});
        EXPECT_TRUE(run.samples == expected_frames(src, 2, 16)) << "output differs from the source";
    }
}

// Normalised correlation of a[from, to) with b shifted by lag: 1 for equal shape whatever the
// volume, near 0 for unrelated signals. The caller keeps `to` within a; positions that fall
// outside b are skipped, and silence on either side gives 0 rather than a division by zero.
double correlation(const std::vector<int32_t> &a, const std::vector<int32_t> &b, size_t from, size_t to, long lag) {
    double num = 0, da = 0, db = 0;
    for (size_t i = from; i < to; i++) {
        long j = static_cast<long>(i) + lag;
        if (j < 0 || static_cast<size_t>(j) >= b.size()) continue;
        num += static_cast<double>(a[i]) * b[j];
        da += static_cast<double>(a[i]) * a[i];
        db += static_cast<double>(b[j]) * b[j];
    }
    return da && db ? num / std::sqrt(da * db) : 0;
}

struct AsfLayout {
    size_t header_end = 0;  // after the header object and the 50-byte data object head
    uint32_t packet_len = 0;
    size_t packets = 0;
};

// The top byte is widened before its shift, since 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Finds the packet length in the file properties and where the packets start.
AsfLayout asf_layout(const std::vector<uint8_t> &f) {
    static const uint8_t props[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    AsfLayout a;
    uint32_t header_size = le32(&f[16]);
    // The ASF header object has 30 bytes of its own: a 16-byte id, an 8-byte size, a 4-byte count
    // and 2 reserved bytes. The objects inside follow back to back, each opening with the same id
    // and size, of which the low 32 bits are enough here.
    for (size_t p = 30; p + 24 < header_size;) {
        uint32_t size = le32(&f[p + 16]);
        // The packet length lies 92 bytes into the file properties object, counted from its id.
        if (!std::memcmp(&f[p], props, 16)) a.packet_len = le32(&f[p + 92]);
        // A size of zero would leave p where it is and loop for ever.
        if (size == 0) break;
        p += size;
    }
    a.header_end = header_size + 50;
    // The data object's size includes its 50-byte head, so that is taken off before dividing: a
    // size of 32050 with packets of 3200 bytes gives 10. Without a packet length the count stays
    // 0.
    uint32_t data_size = le32(&f[header_size + 16]);
    if (a.packet_len) a.packets = (data_size - 50) / a.packet_len;
    return a;
}

void put_chunk(std::vector<uint8_t> &out, const char *type, const uint8_t *data, size_t n) {
    // The length field counts the 8 head bytes after it as well as the payload, so 100 bytes of
    // payload are stored as 108. It is 16 bits wide, which limits a payload to 65527 bytes.
    uint16_t len = static_cast<uint16_t>(n + 8);
    uint8_t head[12] = {static_cast<uint8_t>(type[0]),
                        static_cast<uint8_t>(type[1]),
                        static_cast<uint8_t>(len),
                        static_cast<uint8_t>(len >> 8),
                        1,
                        2,
                        3,
                        4,
                        5,
                        6,
                        7,
                        8};
    out.insert(out.end(), head, head + 12);
    out.insert(out.end(), data, data + n);
}

// The server's chunked form: the headers in one "$H" chunk, each packet in
// a "$D" chunk without its trailing zero padding.
std::vector<uint8_t> chunked(const std::vector<uint8_t> &f, const AsfLayout &a) {
    std::vector<uint8_t> out;
    put_chunk(out, "$H", f.data(), a.header_end);
    for (size_t i = 0; i < a.packets; i++) {
        const uint8_t *p = f.data() + a.header_end + i * a.packet_len;
        // Zeros that belong to the packet's own data may be trimmed too. That loses nothing, as
        // the reader fills up with zeros to the same packet length. At least one byte is kept, so
        // an all-zero packet still makes a chunk with a payload.
        size_t n = a.packet_len;
        while (n > 1 && p[n - 1] == 0) n--;
        put_chunk(out, "$D", p, n);
    }
    return out;
}

class FfWma : public ::testing::Test {
protected:
    // Runs before each test of the fixture; a skip or a failed assertion here keeps the test body
    // from running, so the tests can rely on a non-empty file.
    void SetUp() override {
        if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        src = signal(2 * 44100, 2, 16, 7);
        std::string raw = write_raw("wma.raw", src, 16);
        wma = encode(raw, 16, 2, "-c:a wmav2 -b:a 192k", "plain.wma");
        ASSERT_FALSE(wma.empty());
        wma_path = test_temp_dir() + "/plain.wma";
    }
    std::vector<int32_t> src;
    std::vector<uint8_t> wma;
    std::string wma_path;
};

// Plays, agrees with FFmpeg's own decode and correlates with the source.
TEST_F(FfWma, PlainAsfPlays) {
    CodecRunOptions o;
    o.feed_chunk = 30000;
    // The first character selects the form, '0' for a plain ASF file and '1' for the chunked one;
    // the number after it is the server's stream number.
    CodecRun run = run_codec(codec("wma"), wma, '0', 1, '?', '?', o);
    ASSERT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(run.track_rates, std::vector<uint32_t>{44100});
    std::vector<int32_t> ref = reference_decode_s32(wma_path);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(run.samples.size(), ref.size());
    // Same decoder, float to 32 bits both ways: equal within rounding.
    long long worst = 0;
    // The difference of two 32-bit samples can need 33 bits, so it is taken in 64.
    for (size_t i = 0; i < ref.size(); i++) worst = std::max(worst, std::llabs(int64_t(run.samples[i]) - ref[i]));
    // 4096 is a sixteenth of one 16-bit step, which is 65536 in left-justified samples.
    EXPECT_LT(worst, 1 << 12);
    std::vector<int32_t> want = expected_frames(src, 2, 16);
    double best = 0;
    // The codec may delay the sound, so the best match over 0 to 4096 frames counts. Samples are
    // interleaved, and the lag moves by 2 to keep left against left. The window starts 4410 frames
    // in, past the start-up of the codec.
    for (long lag = 0; lag <= 8192; lag += 2) best = std::max(best, correlation(want, run.samples, 8820, 70000, lag));
    EXPECT_GT(best, 0.95);
}

// The chunked form, fed through a small ring so that chunk headers straddle
// its wrap point, plays exactly as the plain file.
TEST_F(FfWma, ChunkedFormPlaysLikeThePlainFile) {
    AsfLayout a = asf_layout(wma);
    ASSERT_GT(a.packet_len, 0u);
    ASSERT_GT(a.packets, 10u);
    std::vector<uint8_t> c = chunked(wma, a);
    // Each chunk adds 12 bytes, so a smaller total proves that trimming removed more than the
    // heads added and that padding really has to be restored.
    ASSERT_LT(c.size(), wma.size()) << "no data chunk was shorter than a packet";
    CodecRun plain = run_codec(codec("wma"), wma, '0', 1, '?', '?');
    // Two seconds at 192 kbit/s are about 48000 bytes, which fit the first ring but not the
    // second. The odd ring and feed sizes keep chunk heads from lining up with either boundary.
    for (uint32_t ring : {2097152u, 40009u}) {
        CodecRunOptions o;
        o.streambuf_size = ring;
        o.feed_chunk = 7001;
        CodecRun run = run_codec(codec("wma"), c, '1', 1, '?', '?', o);
        EXPECT_EQ(run.result, DECODE_DONE) << ring;
        EXPECT_TRUE(run.samples == plain.samples) << "chunked output differs, ring " << ring;
    }
}

// The server's stream number is followed only when it names an audio stream.
TEST_F(FfWma, ServerStreamNumberOnlyForAudio) {
    std::string path = test_temp_dir() + "/av.wma";
    // The video is mapped first, so in the ASF file it is stream number 1 and the audio number 2.
    // FFmpeg counts from 0, which makes the audio index 1 in the log.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=blue:s=64x48:d=1 -i " + wma_path +
                      " -map 0:v -map 1:a -c:v wmv2 -c:a copy -shortest " + path;
    ASSERT_EQ(run_command(cmd), 0);
    std::vector<uint8_t> av = read_file(path);
    struct {
        // Number 1 names the video and 9 names nothing, so for both the audio stream is searched
        // for; 2 names the audio and is followed. All three end at index 1, and the log text tells
        // which way was taken.
        uint8_t rate;
        const char *log;
    } cases[] = {{1, "found stream: 1"}, {2, "using wma stream sent from server: 1"}, {9, "found stream: 1"}};
    LogLevel saved = loglevel_decode;
    for (const auto &c : cases) {
        loglevel_decode = LOG_INFO;
        testing::internal::CaptureStderr();
        CodecRun run = run_codec(codec("wma"), av, '0', c.rate, '?', '?');
        std::string log = testing::internal::GetCapturedStderr();
        // Restored before the checks, so that a failure below does not leave the level raised for
        // later tests.
        loglevel_decode = saved;
        EXPECT_EQ(run.result, DECODE_DONE);
        // One second would be 44100 frames; the bound of 30000 allows for where -shortest cuts.
        EXPECT_GT(run.samples.size(), 2u * 30000) << "no audio for stream number " << int(c.rate);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

// --- loading FFmpeg -----------------------------------------------------------

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A library that cannot be loaded fails the stream at its first decode step
// with one error line naming the library and why; the next open loads again.
TEST_F(FfWma, LoadFailureFailsTheStreamAndTheNextOpenLoadsAgain) {
    // The baseline is taken before any library name is changed; the recovery runs are compared
    // with it.
    CodecRun good = run_codec(codec("wma"), wma, '0', 1, '?', '?');
    ASSERT_EQ(good.result, DECODE_DONE);
    ASSERT_FALSE(good.samples.empty());
    // Built from the major version in the headers, so it names the library this test was compiled
    // for; major 59 would give libavutil.so.59.
    const char *avutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
    struct {
        // A null pointer keeps the usual name for that library, so each case spoils exactly one of
        // the three.
        const char *avutil, *avcodec, *avformat;
        std::string named, why;
    } cases[] = {
        {"libavutil.so.0-absent", nullptr, nullptr, "libavutil.so.0-absent", "cannot open shared object file"},
        {nullptr, nullptr, "libavformat.so.0-absent", "libavformat.so.0-absent", "cannot open shared object file"},
        // A real library standing in for one whose functions it lacks.
        {nullptr, avutil, nullptr, avutil, "undefined symbol: avcodec_version"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named + ": " + c.why);
        ff_library_files(c.avutil, c.avcodec, c.avformat);
        testing::internal::CaptureStderr();
        CodecRun run = run_codec(codec("wma"), wma, '0', 1, '?', '?');
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.result, DECODE_FAILED);
        EXPECT_EQ(run.steps, 1);
        EXPECT_TRUE(run.samples.empty());
        ASSERT_EQ(count_of(log, "can't load ffmpeg library"), 1u) << log;
        size_t at = log.find("can't load ffmpeg library");
        // Without a newline the length becomes huge and substr stops at the end of the text.
        std::string line = log.substr(at, log.find('\n', at) - at);
        // rfind with position 0 can match at the very start or not at all, so this tests the
        // beginning of the line.
        EXPECT_EQ(line.rfind("can't load ffmpeg library " + c.named + ": ", 0), 0u) << line;
        EXPECT_NE(line.find(c.why), std::string::npos) << line;

        // Back to the usual names; the run that follows must recover within the same process.
        ff_library_files(nullptr, nullptr, nullptr);
        run = run_codec(codec("wma"), wma, '0', 1, '?', '?');
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_TRUE(run.samples == good.samples) << "the stream after a failed load plays differently";
    }
}

// Without FFmpeg the player says so once, at start, and offers neither codec.
TEST(FfMissing, SaidOnceAtRegistrationAndNeitherCodecOffered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the answer is kept once asked
    // The child exits with 0 if both codecs are refused and the message came once, so the second
    // refusal must not repeat it. The captured text is written back to stderr because that is
    // where EXPECT_EXIT looks for its pattern.
    EXPECT_EXIT(
        {
            ff_library_files("libavutil.so.0-absent", nullptr, nullptr);
            testing::internal::CaptureStderr();
            bool none = !codec_register("wma") && !codec_register("alac");
            std::string log = testing::internal::GetCapturedStderr();
            std::fputs(log.c_str(), stderr);
            std::exit(none && count_of(log, "WMA and ALAC are off") == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "WMA and ALAC are off: FFmpeg's library libavutil.so.0-absent cannot be loaded");
}

// --- the chunk parser on its own -------------------------------------------

struct Parser {
    explicit Parser(uint32_t ring = 4096) {
        ring_init(streambuf, ring);
        stream_status.state = STREAM_HTTP;
        codec("wma")->open('1', 1, '?', '?');
        // Cleared after open so that the parser starts at a chunk head, with no payload, padding
        // or packet length carried over.
        ff->chunk_left = ff->chunk_pad = ff->packet_len = 0;
    }
    // Set before the constructor body runs, which already uses it.
    FfState *ff = ff_state(*codec("wma"));
    ~Parser() { codec("wma")->close(); }
    void feed(const std::vector<uint8_t> &v) {
        std::lock_guard<std::mutex> g(streambuf.lock);
        for (uint8_t b : v) {
            *streambuf.write_pos = b;
            ring_advance_write(streambuf, 1);
        }
    }
    // Moves both positions by the same amount, so an empty ring stays empty but its next byte
    // lands n bytes further on. It is meant for an empty ring, since it would drop unread data.
    void skip(uint32_t n) {
        std::lock_guard<std::mutex> g(streambuf.lock);
        ring_advance_write(streambuf, n);
        ring_advance_read(streambuf, n);
    }
    std::vector<uint8_t> read(int size) {
        std::vector<uint8_t> out(size);
        int n = read_data(ff, out.data(), size);
        // Zero and negative results both come back as an empty vector, so a test sees no
        // difference between them.
        out.resize(n > 0 ? n : 0);
        return out;
    }
};

std::vector<uint8_t> chunk(const char *type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out;
    put_chunk(out, type, payload.data(), payload.size());
    return out;
}

// An ASF header object holding one other object and the file properties.
std::vector<uint8_t> asf_header(uint32_t packet_len, uint32_t other_size = 40) {
    std::vector<uint8_t> h = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // With the default other object this is 30 + 40 + 104 = 174 bytes.
    uint32_t total = 30 + other_size + 104;
    for (int k = 0; k < 8; k++) h.push_back(k < 4 ? static_cast<uint8_t>(total >> (8 * k)) : 0);
    h.resize(30, 0);
    // The object needs 24 real bytes for its id and size even when the size it declares is
    // smaller. With other_size 0 the bytes are there but the size field says 0.
    std::vector<uint8_t> other(std::max<uint32_t>(other_size, 24), 0x77);
    std::memset(other.data() + 16, 0, 8);
    std::memcpy(other.data() + 16, &other_size, 4);
    h.insert(h.end(), other.begin(), other.end());
    std::vector<uint8_t> props = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    props.resize(104, 0);
    props[16] = 104;
    // Offset 92 is the same place asf_layout reads the packet length from.
    std::memcpy(props.data() + 92, &packet_len, 4);
    h.insert(h.end(), props.begin(), props.end());
    return h;
}

TEST(FfChunks, HeaderGivesThePacketLengthAndDataIsPadded) {
    Parser p;
    std::vector<uint8_t> head = asf_header(300);
    std::vector<uint8_t> data(100, 0xD1);
    p.feed(chunk("$H", head));
    p.feed(chunk("$D", data));
    p.feed(chunk("$D", std::vector<uint8_t>(120, 0xD2)));
    // Far more is asked for than the header chunk holds, yet the read must stop at the end of that
    // chunk.
    EXPECT_EQ(p.read(4096), head);
    EXPECT_EQ(p.ff->packet_len, 300u);
    // Padding follows the payload in the same call when it fits...
    std::vector<uint8_t> want = data;
    want.resize(300, 0);
    EXPECT_EQ(p.read(4096), want);
    // ...and otherwise on the next ones.
    std::vector<uint8_t> got = p.read(200);
    EXPECT_EQ(got, std::vector<uint8_t>(120, 0xD2));
    EXPECT_EQ(p.read(100), std::vector<uint8_t>(100, 0));
    EXPECT_EQ(p.read(100), std::vector<uint8_t>(80, 0));
}

TEST(FfChunks, OverlongDataChunkGetsNoPadding) {
    Parser p;
    p.feed(chunk("$H", asf_header(64)));
    // Reading the header is what sets the packet length, here 64, before the data chunks arrive.
    p.read(4096);
    p.feed(chunk("$D", std::vector<uint8_t>(100, 0xD3)));
    p.feed(chunk("$D", std::vector<uint8_t>(10, 0xD4)));
    // 100 bytes exceed the packet length, so the chunk passes through whole. The next one, of 10
    // bytes, still gets its 54 zeros, which shows that the long chunk left nothing behind.
    EXPECT_EQ(p.read(4096), std::vector<uint8_t>(100, 0xD3));
    std::vector<uint8_t> want(10, 0xD4);
    want.resize(64, 0);
    EXPECT_EQ(p.read(4096), want);
}

TEST(FfChunks, HeaderAcrossTheWrapPointAndStall) {
    Parser p(256);
    p.skip(250);  // read and write positions 6 bytes before the end
    std::vector<uint8_t> payload(40, 0xE5);
    std::vector<uint8_t> c = chunk("$X", payload);
    // Of these 8 bytes 6 lie before the wrap point and 2 after it. An incomplete head must stay in
    // the ring, or the second feed could not complete it.
    p.feed(std::vector<uint8_t>(c.begin(), c.begin() + 8));
    EXPECT_TRUE(p.read(100).empty()) << "fewer than 12 bytes: nothing";
    p.feed(std::vector<uint8_t>(c.begin() + 8, c.end()));
    EXPECT_EQ(p.read(100), payload);
    EXPECT_EQ(p.ff->chunk_left, 0u);
}

TEST(FfChunks, PacketLengthScanStopsOnBadSizes) {
    struct {
        const char *name;
        uint32_t other_size;
        // Zero means that no length was found. In the two bad cases the properties with 512 come
        // after the bad object, so a scan that went on past it would be caught.
        uint32_t want;
    } cases[] = {{"normal", 40, 512}, {"object of size 0", 0, 0}, {"object past the window", 5000, 0}};
    for (const auto &c : cases) {
        Parser p;
        std::vector<uint8_t> h = asf_header(512, c.other_size);
        p.feed(h);
        // Taken after feed, which locks the same mutex and would otherwise block. Being declared
        // after p, the guard is released before p's destructor closes the codec.
        std::lock_guard<std::mutex> g(streambuf.lock);
        EXPECT_EQ(parse_packlen(), c.want) << c.name;
    }
}

// --- public file -----------------------------------------------------------

TEST(FfPublic, WmaLosslessMatchesItsReference) {
    std::string dir = testdata_dir();
    if (dir.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    std::vector<uint8_t> wma = read_file(dir + "/fate-subset/lossless-audio/luckynight-partial.wma");
    std::vector<uint8_t> wav = read_file(dir + "/fate-subset/audio-reference/luckynight_2ch_44kHz_s16.wav");
    ASSERT_FALSE(wma.empty());
    ASSERT_GT(wav.size(), 46u);
    CodecRun run = run_codec(codec("wma"), wma, '0', 1, '?', '?');
    EXPECT_EQ(run.result, DECODE_DONE);
    // The reference has a 46-byte WAV header and then 16-bit samples.
    size_t ref_samples = (wav.size() - 46) / 2;
    ASSERT_EQ(ref_samples, 418950u * 2);
    // The decoder gives 11130 frames more than the reference holds; the comparison covers the
    // reference's length.
    ASSERT_EQ(run.samples.size(), 430080u * 2);
    size_t mismatches = 0;
    for (size_t i = 0; i < ref_samples; i++) {
        int16_t s;
        // Copied rather than read through a cast pointer, which would break the aliasing and
        // alignment rules.
        std::memcpy(&s, &wav[46 + 2 * i], 2);
        // Mismatches are counted and checked once, as a check per sample could print hundreds of
        // thousands of failures.
        if (run.samples[i] != static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s)) << 16)) mismatches++;
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
