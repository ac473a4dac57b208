// The fake input and output of a codec: drives any codec from a byte string
// without the decode thread, under the input and room conditions the decode
// thread applies, with the bytes arriving whole, in pieces of a fixed or a
// random size, or with stalls; collects what the codec writes. The decode
// unit tests and the codec fuzz targets run codecs through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/decode_api.h"
#include "output/output_api.h"

struct CodecRunOptions {
    bool network = false;  // false: a local file (STREAM_FILE, then STREAM_DISCONNECTED + DISCONNECT_NORMAL once all
                           // input is fed); true: STREAM_HTTP then the same ending
    // How the input arrives: each pass of the loop (and each wait of a step
    // for input) brings the next piece, as much of it as fits.
    size_t feed_chunk = 0;       // bytes of a piece; 0 = all at once
    uint32_t random_pieces = 0;  // not 0: pieces of 1 to feed_chunk bytes, drawn from this seed
    int stall_every = 0;         // not 0: after every this many pieces, one pass brings nothing
    int max_steps = 200000;      // bound on the passes: the run stops there and reports result DECODE_ACTIVE
    uint32_t streambuf_size = 2097152;
    uint32_t outputbuf_size = OUTPUT_BUF_DEFAULT;
    uint32_t supported_rates[18] = {44100, 0};  // copied into output_status.supported_rates (use more for hi-res tests)
    DsdFormat dsd_wanted = PCM;
    uint32_t meta_interval = 0;  // the stream's ICY metadata interval
    // The frames go into a processing input buffer of in_frames frames,
    // emptied after each step, instead of outputbuf.
    bool processing = false;
    uint32_t in_frames = 0;
};

struct CodecRun {
    std::vector<int32_t> samples;        // interleaved left,right exactly as the codec wrote them
    std::vector<uint32_t> step_frames;   // frames written by each step
    std::vector<uint32_t> track_rates;   // output_status.rate_next seen at each track start (track_start set)
    uint32_t track_rate = 0;             // output_status.rate_next after the run
    DsdFormat dsd_format = PCM;          // output_status.dsd_format_next after the run
    DecodePhase result = DECODE_ACTIVE;  // DECODE_DONE / DECODE_FAILED / DECODE_ACTIVE when max_steps ran out
    int steps = 0;
};

// The codec of that -c / -e name ("flac", "mad", ...), made once for the test
// program with a state of its own and kept to its end; nullptr when it is not
// built in.
CodecEntry *test_codec(const char *name);

// Resets streambuf, outputbuf, stream_status, decode_status, output_status; calls codec->open(size, rate, channels,
// endianness) (decode_status.new_stream = true, direct unless processing), then loops: feed the next piece of input
// into streambuf, and make a decode step under decode_status.mutex with the decode thread's conditions (streambuf
// bytes > min_read_bytes or stream ended; room > min_space), collect what it wrote; until the result is not
// DECODE_ACTIVE or max_steps. The codec's close is called before returning.
CodecRun run_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, uint8_t size, uint8_t rate,
                   uint8_t channels, uint8_t endianness, const CodecRunOptions &opts = {});
// The same for a codec the caller has opened (through codec_open, or to look
// at its state between streams): neither opens nor closes it.
CodecRun run_opened_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, const CodecRunOptions &opts = {});

// The layout of the codec fuzz targets' inputs, shared with the unit tests
// that replay their findings: one option byte (bit 0: network stream, bits
// 1-3: bytes per piece, bit 5: pieces of random sizes up to that, bit 6: a
// stall after every third piece; bit 4 is the PCM target's own), the four
// format bytes given to the codec's open (size, rate, channels,
// endianness), then the stream.
struct CodecFuzzInput {
    CodecRunOptions opts;
    uint8_t format[4] = {};
    std::vector<uint8_t> stream;
};
// False when the input is too short to hold the option and format bytes.
// The step bound lets every byte be fed and then allows a generous number
// of steps once the stream has ended.
bool parse_codec_fuzz_input(const uint8_t *data, size_t size, CodecFuzzInput *out);
CodecRun run_codec_fuzz_input(const CodecEntry *entry, const CodecFuzzInput &in);

// While it lives, an index the codec asks for (an MP4 whose index follows
// its audio) is read from `path` by the real fetcher, as for a local file;
// an empty path leaves the fetcher without a source.
struct IndexFromFile {
    explicit IndexFromFile(const std::string &path);
    ~IndexFromFile();
    IndexFromFile(const IndexFromFile &) = delete;
    IndexFromFile &operator=(const IndexFromFile &) = delete;
};
