// Every codec decodes the same frames however its input arrives: all at
// once, byte by byte, in pieces of random sizes, and in pieces with stalls
// between them, from a small input made here (by the Debian encoders where
// the format needs one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/decode_api.h"
#include "support/codec_harness.h"
#include "support/dsd_gen.h"
#include "support/lossy_media.h"
#include "support/media.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t RATE = 44100;
constexpr uint32_t FRAMES = 11025;  // a quarter of a second

// One encoded file and the format bytes passed to the codec with it. Empty bytes mean that the
// encoder was not found, and the test then skips the entry.
struct Input {
    const char *what;
    const char *codec;  // its -c name
    const char *tool;   // the encoder it needs, or nullptr
    uint8_t size, rate, chans, endian;
    Bytes bytes;
};

// The source as a WAV file, made once.
std::string source_wav() {
    // The initialiser of a static local runs once, so later callers get the same path and the
    // encoders all start from identical audio.
    static const std::string path = [] {
        std::string p = lossy::temp_path(".wav");
        lossy::write_wav(p, lossy::make_source(FRAMES, 2, RATE), 2, RATE);
        return p;
    }();
    return path;
}

// The source through an encoder's command line, `{in}` and `{out}` standing
// for the two paths.
Bytes encoded(const std::string &command, const std::string &suffix) {
    std::string in = lossy::quote(source_wav()), out = lossy::temp_path(suffix);
    std::string cmd = command;
    // Both placeholders must be in the command: find would otherwise return npos and replace would
    // throw. The second search runs on the already changed text, so the order of the placeholders
    // in the command doesn't matter.
    cmd.replace(cmd.find("{in}"), 4, in);
    cmd.replace(cmd.find("{out}"), 5, lossy::quote(out));
    return lossy::make_with(cmd, out);
}

std::vector<Input> inputs() {
    std::vector<Input> v;
    v.push_back({"wav", "pcm", nullptr, '?', '?', '?', '?', read_file(source_wav())});
    std::vector<Bytes> dsd = {dsd_sine(2822400, 12000, 1000, 0.5), dsd_sine(2822400, 12000, 1500, 0.5)};
    v.push_back({"dsf", "dsd", nullptr, '?', '?', '?', '?', make_dsf(dsd, 2822400)});
    v.push_back({"dsdiff", "dsd", nullptr, '?', '?', '?', '?', make_dsdiff(dsd, 2822400)});
    // Rows for the formats that need an external encoder. The same tool can serve several rows, as
    // with lame, whose MP3 is decoded once by mad and once by mpg.
    struct Made {
        const char *what, *codec, *tool, *command, *suffix;
        uint8_t size, rate, chans, endian;
    } made[] = {
        {"flac", "flac", "flac", "flac -s -f -o {out} {in}", ".flac", '?', '?', '?', '?'},
        {"ogg flac", "flac", "flac", "flac -s -f --ogg -o {out} {in}", ".oga", 'o', '?', '?', '?'},
        {"mp3 (mad)", "mad", "lame", "lame --quiet -b 128 {in} {out}", ".mp3", '?', '?', '?', '?'},
        {"mp3 (mpg123)", "mpg", "lame", "lame --quiet -b 128 {in} {out}", ".mp3", '?', '?', '?', '?'},
        {"vorbis", "ogg", "oggenc", "oggenc -Q -o {out} {in}", ".ogg", '?', '?', '?', '?'},
        {"opus", "ops", "opusenc", "opusenc --quiet {in} {out}", ".opus", '?', '?', '?', '?'},
        {"aac adts", "aac", "ffmpeg", "ffmpeg -nostdin -v error -y -i {in} -c:a aac -f adts {out}", ".aac", '2', '?',
         '?', '?'},
        {"aac mp4", "aac", "ffmpeg", "ffmpeg -nostdin -v error -y -i {in} -c:a aac -movflags +faststart -f mp4 {out}",
         ".m4a", '6', '?', '?', '?'},
        {"alac", "alac", "ffmpeg", "ffmpeg -nostdin -v error -y -i {in} -c:a alac -movflags +faststart -f mp4 {out}",
         ".m4a", '?', '?', '?', '?'},
        {"wma", "wma", "ffmpeg", "ffmpeg -nostdin -v error -y -i {in} -c:a wmav2 -f asf {out}", ".wma", '0', 1, '?',
         '?'},
    };
    for (const Made &m : made) {
        if (!have_tool(m.tool)) {
            // The entry is kept without bytes, so that the test can name it among the skipped ones
            // instead of losing it silently.
            v.push_back({m.what, m.codec, m.tool, m.size, m.rate, m.chans, m.endian, {}});
            continue;
        }
        v.push_back({m.what, m.codec, m.tool, m.size, m.rate, m.chans, m.endian, encoded(m.command, m.suffix)});
    }
    return v;
}

// One way of cutting up the input. A seed of 0 gives pieces of a fixed size, otherwise piece is
// the upper bound; a stall_every of 0 means no stalls, and 2 means one after every second piece.
struct Pattern {
    const char *what;
    size_t piece;
    uint32_t random_seed;
    int stall_every;
};
const Pattern PATTERNS[] = {
    {"byte by byte", 1, 0, 0},
    {"random pieces up to 3000 bytes", 3000, 11, 0},
    {"random pieces up to 700 bytes, a stall after every second", 700, 23, 2},
    {"pieces of 509 bytes, a stall after each", 509, 0, 1},
};

TEST(Arrival, EveryCodecDecodesTheSameFramesInAnyArrivalPattern) {
    int ran = 0;
    std::string skipped;
    for (const Input &in : inputs()) {
        SCOPED_TRACE(in.what);
        const CodecEntry *codec = test_codec(in.codec);
        if (!codec) {
            skipped += std::string(" ") + in.what + " (not built in)";
            continue;
        }
        if (in.bytes.empty()) {
            ASSERT_NE(in.tool, nullptr) << "made without an encoder, yet empty";
            // Skipping is accepted only when the tool is really absent. An installed encoder that
            // produced nothing fails the test, so a broken command line can't pass as a missing
            // tool.
            ASSERT_FALSE(have_tool(in.tool)) << in.tool << " is installed but made nothing";
            skipped += std::string(" ") + in.what + " (" + in.tool + " missing)";
            continue;
        }
        CodecRunOptions whole;
        // The run with default options is the yardstick for the patterns below, so it has to
        // finish properly before anything is compared with it.
        CodecRun reference = run_codec(codec, in.bytes, in.size, in.rate, in.chans, in.endian, whole);
        ASSERT_EQ(reference.result, DECODE_DONE);
        // Stereo source of 11025 frames is 22050 samples, and at least half of that must come out.
        // Without this bound two empty results would count as equal.
        ASSERT_GT(reference.samples.size(), 2u * FRAMES / 2);
        for (const Pattern &p : PATTERNS) {
            SCOPED_TRACE(p.what);
            CodecRunOptions o;
            o.feed_chunk = p.piece;
            o.random_pieces = p.random_seed;
            o.stall_every = p.stall_every;
            // The limit grows with the input because byte by byte feeding needs at least a step's
            // worth of work per byte: 50000 bytes allow 220000 steps. It still ends a run in which
            // a codec makes no progress.
            o.max_steps = static_cast<int>(4 * in.bytes.size() + 20000);
            CodecRun run = run_codec(codec, in.bytes, in.size, in.rate, in.chans, in.endian, o);
            EXPECT_EQ(run.result, DECODE_DONE);
            // The rates are compared as well as the samples, since a track start announced wrongly
            // would not show in the sample values.
            EXPECT_EQ(run.track_rates, reference.track_rates);
            EXPECT_TRUE(run.samples == reference.samples)
                << run.samples.size() << " samples, " << reference.samples.size() << " when whole";
        }
        // Counts inputs that were really compared; the skipped ones have left the loop before
        // this.
        ran++;
    }
    if (!skipped.empty()) RecordProperty("skipped", skipped);
    // The inputs made without an encoder always run.
    EXPECT_GE(ran, 3);
}

}  // namespace
