// PCM, WAV and AIFF decoding through the codec harness.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "support/codec_harness.h"
#include "support/media.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Built on the first call and then shared by the tests. That call comes while pcm_check_header is
// off, so a test that needs the flag on registers an entry of its own.
CodecEntry *pcm() {
    static CodecEntry *entry = test_codec("pcm");
    return entry;
}

// Appends the low n bytes of v, least significant first, and drops the rest: 0x1234 with n = 2
// gives 34 12. n must not exceed 4, since shifting a 32-bit value further is undefined.
void put_le(Bytes &b, uint32_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_be(Bytes &b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The tag must have at least four characters. Its terminator is not written.
void put_tag(Bytes &b, const char *tag) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(tag[i]));
}

// RIFF/WAVE with a fmt chunk, optional extra chunks, then a data chunk head.
Bytes wav_header(uint16_t chans, uint32_t rate, uint16_t bits, uint32_t data_len, const Bytes &extra = {}) {
    // Without extra chunks the header is 44 bytes: 12 for RIFF/WAVE, 24 for fmt and 8 for the data
    // chunk head. Tests that skip the header by hand count on that 44.
    Bytes b;
    put_tag(b, "RIFF");
    // The RIFF length is a fixed maximum, not the real size, so no expectation here can depend on
    // it.
    put_le(b, 0xFFFFFFFF, 4);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put_le(b, 16, 4);
    put_le(b, 1, 2);
    put_le(b, chans, 2);
    put_le(b, rate, 4);
    // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 16 bits give 176400 and 4.
    put_le(b, rate * chans * bits / 8, 4);
    put_le(b, chans * bits / 8, 2);
    put_le(b, bits, 2);
    // Extra chunks go after fmt, so a parser that gives up on one of them already knows the
    // format.
    b.insert(b.end(), extra.begin(), extra.end());
    put_tag(b, "data");
    put_le(b, data_len, 4);
    return b;
}

// 80-bit extended bytes for a whole-number rate below 2^32.
Bytes extended(uint32_t rate) {
    // Finds the highest set bit, which becomes the exponent; shifting it up to bit 31 normalises
    // the mantissa. For 44100 (0xAC44) top is 15, so the exponent is 16383 + 15 = 0x400E and the
    // mantissa starts AC 44 00 00.
    int top = 31;
    while (top > 0 && !(rate >> top)) top--;
    Bytes b;
    put_be(b, 16383 + top, 2);
    put_be(b, rate << (31 - top), 4);
    // The low half of the 64-bit mantissa stays zero, because a 32-bit rate fits in the upper
    // half.
    put_be(b, 0, 4);
    return b;
}

Bytes aiff_header(const char *kind, uint16_t chans, uint16_t bits, const Bytes &rate80, uint32_t ssnd_len,
                  uint32_t offset = 0) {
    // ssnd_len is written as given and has to include the 8 bytes of the offset and block size
    // fields, which is why callers add 8 to the audio length. The FORM length and the frame count
    // are written as 0, so the tests expect decoding to work without them.
    Bytes b;
    put_tag(b, "FORM");
    put_be(b, 0, 4);
    put_tag(b, kind);
    put_tag(b, "COMM");
    put_be(b, 18, 4);
    put_be(b, chans, 2);
    put_be(b, 0, 4);
    put_be(b, bits, 2);
    b.insert(b.end(), rate80.begin(), rate80.end());
    put_tag(b, "SSND");
    put_be(b, ssnd_len, 4);
    // The number of bytes between the SSND fields and the first audio byte. The caller puts that
    // padding into the file itself.
    put_be(b, offset, 4);
    put_be(b, 0, 4);
    return b;
}

// Deterministic pseudo-random bytes.
Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto &x : b) {
        // The multiplication wraps at 32 bits by design. The top byte is taken because the low
        // bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<uint8_t>(seed >> 24);
    }
    return b;
}

// The first argument is taken by value, so the caller's bytes stay unchanged and can be used again
// for the expected output.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Expected output of 16-bit little-endian stereo bytes.
std::vector<int32_t> s16le_stereo(const Bytes &b, size_t from, size_t frames) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < frames * 2; i++) {
        const uint8_t *p = b.data() + from + 2 * i;
        // Samples are expected left-justified in 32 bits: bytes 01 02 become 0x02010000. The high
        // byte is widened to unsigned first, since shifting an int of 0x80 or more by 24 would run
        // into the sign bit.
        out.push_back(static_cast<int32_t>(static_cast<uint32_t>(p[1]) << 24 | p[0] << 16));
    }
    return out;
}

CodecRunOptions local() { return CodecRunOptions{}; }
// Changes only the network setting of the defaults. The tests use it for streams whose format
// comes from the open arguments instead of a file header.
CodecRunOptions network() {
    CodecRunOptions o;
    o.network = true;
    return o;
}

class Pcm : public ::testing::Test {
protected:
    // The flag is global and one test returns with it still set, so it is cleared on both sides of
    // each test to keep the order of tests from mattering.
    void SetUp() override { pcm_check_header = false; }
    void TearDown() override { pcm_check_header = false; }
};

TEST_F(Pcm, ConvertsEverySizeOrderAndChannelCount) {
    struct Case {
        const char *what;
        // These are ASCII codes, not numbers. The size code is one less than the bytes per sample
        // ('0' is 1 byte, '3' is 4), the channel code is the count itself, and endian '1' means
        // little-endian, '0' big-endian.
        uint8_t size, chans, endian;
        Bytes in;
        std::vector<int32_t> out;
    } cases[] = {
        {"16 LE stereo", '1', '2', '1', {0x01, 0x02, 0x03, 0x04}, {0x02010000, 0x04030000}},
        {"16 BE stereo", '1', '2', '0', {0x01, 0x02, 0x03, 0x04}, {0x01020000, 0x03040000}},
        {"24 BE mono", '2', '1', '0', {0x12, 0x34, 0x56}, {0x12345600, 0x12345600}},
        {"24 LE stereo", '2', '2', '1', {1, 2, 3, 4, 5, 6}, {0x03020100, 0x06050400}},
        {"32 BE mono",
         '3',
         '1',
         '0',
         {0x80, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0xFE},
         {int32_t(0x80000001), int32_t(0x80000001), 0x7FFFFFFE, 0x7FFFFFFE}},
        {"32 LE stereo", '3', '2', '1', {1, 2, 3, 4, 5, 6, 7, 8}, {0x04030201, 0x08070605}},
        {"8 signed stereo", '0', '2', '1', {0x80, 0x7F}, {int32_t(0x80000000), 0x7F000000}},
        {"8 mono BE", '0', '1', '0', {0x01, 0xFF}, {0x01000000, 0x01000000, int32_t(0xFF000000), int32_t(0xFF000000)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CodecRun run = run_codec(pcm(), c.in, c.size, '3', c.chans, c.endian, network());
        EXPECT_EQ(run.result, DECODE_DONE);
        // Narrow samples fill the top bytes, and a mono sample appears twice, once for each side:
        // the three bytes 12 34 56 give 0x12345600 two times.
        EXPECT_EQ(run.samples, c.out);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{44100});
        EXPECT_EQ(run.dsd_format, PCM);
    }
}

TEST_F(Pcm, RateCodes) {
    struct Case {
        // The codes go on past '9' in ASCII order, through ':' and ';' up to '@'.
        uint8_t code;
        uint32_t rate;
    } cases[] = {{'0', 11025}, {'3', 44100},  {'5', 8000},   {'9', 96000},
                 {':', 88200}, {';', 176400}, {'?', 705600}, {'@', 768000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Four bytes are exactly one 16-bit stereo frame, enough for the track to start and report
        // its rate.
        CodecRun run = run_codec(pcm(), {1, 2, 3, 4}, '1', c.code, '2', '1', network());
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{c.rate});
    }
}

TEST_F(Pcm, RefusesFormatsItCannotDecode) {
    struct Case {
        const char *what;
        // The bad values sit right at the edges: '/' is one below '0' and 'A' one above '@'. As a
        // size code, '/' would mean 0 bytes per sample and '4' would mean 5.
        uint8_t size, rate, chans;
    } cases[] = {
        {"rate byte past the table", '1', 'A', '2'},
        {"rate byte below the table", '1', '/', '2'},
        {"no channels", '1', '3', '0'},
        {"sample size 0", '/', '3', '2'},
        {"sample size 5", '4', '3', '2'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CodecRun run = run_codec(pcm(), noise(8192, 1), c.size, c.rate, c.chans, '1', network());
        EXPECT_EQ(run.result, DECODE_FAILED);
        EXPECT_TRUE(run.samples.empty());
        // A refusal has to come before a track is started, so neither samples nor a rate may be
        // reported.
        EXPECT_TRUE(run.track_rates.empty());
    }
}

TEST_F(Pcm, HeaderRateReplacesABadRateByte) {
    Bytes audio = noise(400, 2);
    // 'Z' lies outside the rate table, yet the open must not fail on it for a local file, because
    // the header still supplies 48000. The 400 audio bytes make 100 frames.
    CodecRun run = run_codec(pcm(), concat(wav_header(2, 48000, 16, 400), audio), '1', 'Z', '2', '1', local());
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(run.track_rates, std::vector<uint32_t>{48000});
    EXPECT_EQ(run.samples, s16le_stereo(audio, 0, 100));
}

TEST_F(Pcm, LongRawStreamThroughASmallRingInSmallPieces) {
    Bytes audio = noise(4 * 50000, 3);
    CodecRunOptions o = network();
    // 10007 comes down to 10004, the nearest multiple of the 4-byte frame, and the 200000 bytes
    // then pass through the ring about twenty times.
    o.streambuf_size = 10007;  // trimmed to whole frames by the open
    o.outputbuf_size = 200000;
    o.feed_chunk = 1500;
    CodecRun run = run_codec(pcm(), audio, '1', '3', '2', '1', o);
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(run.samples, s16le_stereo(audio, 0, 50000));
}

TEST_F(Pcm, IncompleteLastFrameEndsTheTrack) {
    // 43 bytes hold ten whole frames and three bytes over. Those three can never become a frame,
    // so the decoder must finish instead of waiting for more input.
    Bytes audio = noise(4 * 10 + 3, 4);
    CodecRun run = run_codec(pcm(), audio, '1', '3', '2', '1', network());
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(run.samples, s16le_stereo(audio, 0, 10));
}

TEST_F(Pcm, WavHeaderSetsTheFormatOfALocalFile) {
    // fmt says 8-bit mono 8000 Hz; the open said 16-bit stereo 44100.
    // 8-bit WAV data is unsigned: 0x80 is the midpoint.
    Bytes audio = {0x10, 0x90, 0x7F, 0x80};
    CodecRun run = run_codec(pcm(), concat(wav_header(1, 8000, 8, 4), audio), '1', '3', '2', '1', local());
    EXPECT_EQ(run.result, DECODE_DONE);
    EXPECT_EQ(run.track_rates, std::vector<uint32_t>{8000});
    // Unsigned 8-bit data becomes signed by flipping the top bit: 0x10 turns into 0x90, 0x90 into
    // 0x10, 0x7F into 0xFF and 0x80 into 0. Each value is listed twice because the file is mono.
    std::vector<int32_t> want = {int32_t(0x90000000), int32_t(0x90000000), 0x10000000, 0x10000000,
                                 int32_t(0xFF000000), int32_t(0xFF000000), 0,          0};
    EXPECT_EQ(run.samples, want);
}

TEST_F(Pcm, WholeFileArrivedBeforeTheFirstStepStillHasItsHeaderRead) {
    // The harness marks the stream ended in the same pass that feeds it whole.
    Bytes audio = noise(40, 5);
    CodecRun run = run_codec(pcm(), concat(wav_header(2, 32000, 16, 40), audio), '1', '3', '2', '1', local());
    // 32000 differs from the 44100 of the open, so a header that went unread shows up here. It
    // would also add 44 / 4 = 11 frames of header bytes to the samples.
    EXPECT_EQ(run.track_rates, std::vector<uint32_t>{32000});
    EXPECT_EQ(run.samples, s16le_stereo(audio, 0, 10));
}

TEST_F(Pcm, NetworkWavHeaderIsReadOnlyWithTheFlag) {
    Bytes file = concat(wav_header(2, 44100, 16, 400), noise(400, 6));
    // Without the flag the header is skipped and the server's format kept,
    // even where the header says another one.
    Bytes mono8 = concat(wav_header(1, 22050, 8, 400), noise(400, 6));
    CodecRun plain = run_codec(pcm(), mono8, '1', '3', '2', '1', network());
    // The 44 header bytes are dropped, and the 400 after them are read as 100 frames of 16-bit
    // stereo, not as the 8-bit mono the header describes.
    EXPECT_EQ(plain.samples, s16le_stereo(mono8, 44, 100));
    EXPECT_EQ(plain.track_rates, std::vector<uint32_t>{44100});

    pcm_check_header = true;
    // A new entry is needed, and the flag must be set before it is registered: the shared one was
    // made with the flag off.
    CodecPtr flagged_pcm = codec_register("pcm");
    CodecRun flagged = run_codec(flagged_pcm.get(), file, '1', '3', '2', '1', network());
    EXPECT_EQ(flagged.samples, s16le_stereo(file, 44, 100));
}

TEST_F(Pcm, WavDataChunkLength) {
    Bytes audio = noise(5000, 7);
    struct Case {
        uint32_t len;
        // With 4-byte frames, 1000 bytes are 250 frames, 1001 round down to the same 250, and a
        // length of 0 plays nothing. The two huge lengths exceed the 5000 bytes present, so the
        // track runs to the end of the stream at 1250 frames.
        size_t frames;
    } cases[] = {{1000, 250}, {1001, 250}, {0, 0}, {0xFFFFFFFF, 1250}, {0x7FFFEFFC, 1250}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        CodecRun run = run_codec(pcm(), concat(wav_header(2, 44100, 16, c.len), audio), '1', '3', '2', '1', local());
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.samples, s16le_stereo(audio, 0, c.frames));
    }
}

TEST_F(Pcm, AiffRateFromTheExtendedValue) {
    // Checks the helper against known bytes first, so a failure in the loop below points at the
    // codec and not at the test's own encoding.
    EXPECT_EQ(extended(44100), (Bytes{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
    for (uint32_t rate : {8000u, 11025u, 44100u, 48000u, 96000u, 192000u, 768000u}) {
        SCOPED_TRACE(rate);
        // The first 8 covers the SSND fields. The second allows more audio than the four bytes
        // that follow, so the end of the stream and not the limit ends the track.
        Bytes file = concat(aiff_header("AIFF", 2, 16, extended(rate), 8 + 8), {0x01, 0x02, 0x03, 0x04});
        CodecRun run = run_codec(pcm(), file, '1', '3', '2', '1', local());
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{rate});
        EXPECT_EQ(run.samples, (std::vector<int32_t>{0x01020000, 0x03040000}));
    }
}

TEST_F(Pcm, AiffAndAifcLimitOnlyForLocalFiles) {
    Bytes audio = noise(800, 8);
    for (const char *kind : {"AIFF", "AIFC"}) {
        SCOPED_TRACE(kind);
        // 24-bit big-endian mono, SSND covering 300 of the 800 bytes.
        Bytes file = concat(aiff_header(kind, 1, 24, extended(22050), 300 + 8), audio);
        CodecRun here = run_codec(pcm(), file, '1', '3', '2', '1', local());
        EXPECT_EQ(here.track_rates, std::vector<uint32_t>{22050});
        // The SSND length stops a local file after 300 / 3 = 100 mono frames, each written to both
        // sides.
        ASSERT_EQ(here.samples.size(), 2u * 100);
        EXPECT_EQ(here.samples[0], int32_t(uint32_t(audio[0]) << 24 | audio[1] << 16 | audio[2] << 8));

        pcm_check_header = true;
        CodecPtr flagged_pcm = codec_register("pcm");
        // The flag is already off again when the run starts, so the entry must have kept the value
        // it was registered with. Clearing it here also gives the next kind a clean start.
        pcm_check_header = false;
        CodecRun remote = run_codec(flagged_pcm.get(), file, '1', '3', '2', '1', network());
        // Over the network the SSND length is not applied: all 800 bytes play, giving 266 frames,
        // and the last two bytes are dropped.
        EXPECT_EQ(remote.samples.size(), 2u * (800 / 3));
    }
}

TEST_F(Pcm, SsndOffsetBeyondTheBytesAtHandIsSkippedAsTheyArrive) {
    Bytes pad = noise(6000, 9);
    Bytes audio = noise(400, 10);
    Bytes file = concat(concat(aiff_header("AIFF", 2, 16, extended(44100), 8 + 6000 + 400, 6000), pad), audio);
    CodecRunOptions o = local();
    // The header takes 54 bytes, so the first piece of 4200 holds only 4146 of the 6000 bytes to
    // skip. The other 1854 must be dropped from the next piece, before any audio is decoded.
    o.feed_chunk = 4200;
    CodecRun run = run_codec(pcm(), file, '1', '3', '2', '1', o);
    EXPECT_EQ(run.result, DECODE_DONE);
    std::vector<int32_t> want;
    for (size_t i = 0; i < audio.size(); i += 2)
        want.push_back(static_cast<int32_t>(static_cast<uint32_t>(audio[i]) << 24 | audio[i + 1] << 16));
    EXPECT_EQ(run.samples, want);
}

TEST_F(Pcm, HeadersThatCannotBeParsed) {
    Bytes audio = noise(400, 11);
    Bytes huge_list;  // a chunk longer than the bytes at hand, after fmt
    put_tag(huge_list, "LIST");
    put_le(huge_list, 100000, 4);
    Bytes wrapping;  // a length whose +8 would wrap to 0
    put_tag(wrapping, "junk");
    // A parser that stepped ahead by that wrapped sum would stay on the same chunk for good.
    put_le(wrapping, 0xFFFFFFF8, 4);
    struct Case {
        const char *what;
        Bytes file;
        uint32_t rate;
        // The rate and frame size known when parsing stops: those of the open if fmt was never
        // reached, or the 8-bit mono of the header if the trouble came after it.
        int bytes_per_frame;
    } cases[] = {
        {"unknown container", concat(Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0}, audio), 44100, 4},
        {"too short to tell", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, 44100, 4},
        {"run out of data", concat(wav_header(1, 8000, 8, 400, huge_list), audio), 8000, 1},
        {"wrapping chunk length", concat(wav_header(1, 16000, 8, 400, wrapping), audio), 16000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CodecRun run = run_codec(pcm(), c.file, '1', '3', '2', '1', local());
        EXPECT_EQ(run.result, DECODE_DONE);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{c.rate});
        // Decoding starts from the first byte of the file in the format known so far.
        ASSERT_EQ(run.samples.size(), 2 * (c.file.size() / c.bytes_per_frame));
        // 16-bit raw data as opened, or the header's unsigned 8-bit data.
        uint32_t first =
            c.bytes_per_frame == 4 ? (uint32_t(c.file[1]) << 24 | c.file[0] << 16) : uint32_t(c.file[0] ^ 0x80) << 24;
        // In both views the file begins with 'R' and 'I'. As 16-bit little-endian that is
        // 0x49520000; as unsigned 8-bit, 'R' (0x52) becomes 0xD2000000.
        EXPECT_EQ(run.samples[0], static_cast<int32_t>(first));
    }
}

TEST_F(Pcm, OtherChannelCountsWriteSilence) {
    Bytes audio = noise(6 * 100, 12);
    CodecRun run = run_codec(pcm(), concat(wav_header(3, 44100, 16, 600), audio), '1', '3', '2', '1', local());
    EXPECT_EQ(run.result, DECODE_DONE);
    // Three channels are neither refused nor mixed down. The 600 bytes are 100 frames, and each
    // becomes a silent stereo frame, so the track keeps its length.
    EXPECT_EQ(run.samples, std::vector<int32_t>(2 * 100, 0));
}

TEST_F(Pcm, FrameStraddlingTheRingEndIsAssembled) {
    // The open's format (16-bit stereo) trims the ring to a multiple of 4;
    // the header's 24-bit stereo frames (6 bytes) then straddle its end.
    Bytes audio = noise(6 * 20000, 13);
    Bytes file = concat(wav_header(2, 44100, 24, static_cast<uint32_t>(audio.size())), audio);
    CodecRunOptions o = local();
    // 8196 is a multiple of 6 as well as 4, so it is the 44-byte header that shifts the frames.
    // With the file at the ring's first byte, 8152 bytes remain for audio before the end: 1358
    // whole frames and 4 bytes, so the next frame is split 4 and 2.
    o.streambuf_size = 8196;
    o.feed_chunk = 1000;
    CodecRun run = run_codec(pcm(), file, '1', '3', '2', '1', o);
    EXPECT_EQ(run.result, DECODE_DONE);
    std::vector<int32_t> want;
    for (size_t i = 0; i < audio.size(); i += 3)
        want.push_back(static_cast<int32_t>(uint32_t(audio[i + 2]) << 24 | audio[i + 1] << 16 | audio[i] << 8));
    EXPECT_EQ(run.samples, want);
}

// 24-bit stereo frames whose top bytes carry alternating DoP markers.
Bytes dop_frames(size_t frames, bool bigendian) {
    Bytes b;
    uint8_t marker = 0x05;
    for (size_t f = 0; f < frames; f++) {
        for (int ch = 0; ch < 2; ch++) {
            // Most significant byte first; the little-endian branch reverses it. The middle byte
            // runs from 0x00 to 0xEE, so neighbouring frames differ.
            uint8_t s[3] = {marker, static_cast<uint8_t>(0x11 * (f % 15)), 0x69};
            if (bigendian)
                b.insert(b.end(), s, s + 3);
            else
                b.insert(b.end(), {s[2], s[1], s[0]});
        }
        // Switches between 0x05 and 0xFA once a frame, after both channels have carried the same
        // marker.
        marker = static_cast<uint8_t>(0xFF - marker);
    }
    return b;
}

// The count must not exceed the size of b, since the subtraction is unsigned.
Bytes cut(Bytes b, size_t bytes) {
    b.resize(b.size() - bytes);
    return b;
}

TEST_F(Pcm, DopDetection) {
    struct Case {
        const char *what;
        Bytes in;
        uint8_t endian;
        // expect follows wanted once markers are found: PCM turns into DOP, while a specific DoP
        // format is kept. 31 whole frames are too few, and a partial 32nd must not be counted.
        DsdFormat wanted, expect;
    } cases[] = {
        {"LE markers", dop_frames(64, false), '1', PCM, DOP},
        {"BE markers", dop_frames(64, true), '0', PCM, DOP},
        {"wanted 3-byte DoP", dop_frames(64, false), '1', DOP_S24_3LE, DOP_S24_3LE},
        {"wanted 4-byte DoP", dop_frames(64, false), '1', DOP_S24_LE, DOP_S24_LE},
        {"31 frames only", dop_frames(31, false), '1', PCM, PCM},
        {"markers in the wrong byte", dop_frames(64, true), '1', PCM, PCM},
        // 31 whole frames; the cut 32nd still holds both of its markers.
        {"BE 31 frames and a partial one", cut(dop_frames(32, true), 2), '0', PCM, PCM},
        {"LE 31 frames and a partial one", cut(dop_frames(32, false), 1), '1', PCM, PCM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CodecRunOptions o = network();
        o.dsd_wanted = c.wanted;
        o.supported_rates[0] = 44100;
        CodecRun run = run_codec(pcm(), c.in, '2', ':', '2', c.endian, o);
        EXPECT_EQ(run.dsd_format, c.expect);
        EXPECT_EQ(run.track_rates, std::vector<uint32_t>{88200});
        // DoP passes through the ordinary conversion.
        ASSERT_EQ(run.samples.size(), c.in.size() / 6 * 2);
        // The endian code picks the byte that ends up on top. Frame 0 holds 05 00 69, so markers
        // read in the right order give 0x05006900, and the big-endian bytes read as little-endian
        // give 0x69000500.
        uint32_t first = c.endian == '0' ? uint32_t(c.in[0]) << 24 | c.in[1] << 16 | c.in[2] << 8
                                         : uint32_t(c.in[2]) << 24 | c.in[1] << 16 | c.in[0] << 8;
        EXPECT_EQ(run.samples[0], static_cast<int32_t>(first));
    }
}

// Files made by sox, checked against ffmpeg's decode of the same file.
TEST_F(Pcm, EncodedFilesMatchTheReferenceDecoder) {
    if (!have_tool("sox") || !have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "sox/ffmpeg not installed";
    struct Case {
        const char *name;
        const char *args;
    } cases[] = {
        {"s16.wav", "-r 44100 -b 16 -c 2"},    {"s24.wav", "-r 48000 -b 24 -c 2"},  {"s32.wav", "-r 96000 -b 32 -c 2"},
        {"mono16.wav", "-r 22050 -b 16 -c 1"}, {"s16.aiff", "-r 44100 -b 16 -c 2"}, {"s24.aiff", "-r 88200 -b 24 -c 1"},
        {"s8.aiff", "-r 8000 -b 8 -c 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = test_temp_dir() + "/" + c.name;
        std::string cmd =
            std::string("sox -n ") + c.args + " " + path + " synth 0.7 sine 300-3000 sine 441 vol 0.9 2>/dev/null";
        ASSERT_EQ(run_command(cmd), 0);
        std::vector<int32_t> ref = reference_decode_s32(path);
        ASSERT_FALSE(ref.empty());
        CodecRunOptions o = local();
        // 3001 leaves a remainder of 1 for each frame size used here (2, 3, 4, 6 and 8 bytes), so
        // the pieces keep ending inside a frame.
        o.feed_chunk = 3001;
        o.streambuf_size = 65536;
        CodecRun run = run_codec(pcm(), read_file(path), '1', '3', '2', '1', o);
        EXPECT_EQ(run.result, DECODE_DONE);
        // Compared on its own so that a length mismatch reports both numbers, which the plain true
        // or false below would hide.
        EXPECT_EQ(run.samples.size(), ref.size());
        EXPECT_TRUE(run.samples == ref);
    }
}

}  // namespace
