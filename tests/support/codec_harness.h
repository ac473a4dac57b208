// Drives one codec directly, without the decode thread, under the same
// input and room conditions the decode thread applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/decode_api.h"
#include "output/output_api.h"

struct CodecRunOptions {
    bool network = false;    // false: a local file (STREAM_FILE, then STREAM_DISCONNECTED + DISCONNECT_NORMAL once all
                             // input is fed); true: STREAM_HTTP then the same ending
    size_t feed_chunk = 0;   // bytes fed per step; 0 = as much as fits
    int max_steps = 200000;  // bound: the run stops there and reports result DECODE_ACTIVE
    uint32_t streambuf_size = 2097152;
    uint32_t outputbuf_size = OUTPUT_BUF_DEFAULT;
    uint32_t supported_rates[18] = {44100, 0};  // copied into output_status.supported_rates (use more for hi-res tests)
    DsdFormat dsd_wanted = PCM;
};

struct CodecRun {
    std::vector<int32_t> samples;        // interleaved left,right exactly as the codec wrote them to outputbuf
    std::vector<uint32_t> track_rates;   // output_status.rate_next seen at each track start (track_start set)
    DsdFormat dsd_format = PCM;          // output_status.dsd_format_next after the run
    DecodePhase result = DECODE_ACTIVE;  // DECODE_DONE / DECODE_FAILED / DECODE_ACTIVE when max_steps ran out
    int steps = 0;
};

// Resets streambuf, outputbuf, stream_status, decode_status, output_status; calls codec->open(size, rate, channels,
// endianness) (decode_status.new_stream = true, direct = true), then loops: feed input into streambuf, and make a
// decode step under decode_status.mutex with the decode thread's conditions (streambuf bytes > min_read_bytes or stream
// ended; outputbuf space > min_space), drain outputbuf into `samples`; until the result is not DECODE_ACTIVE or
// max_steps. The codec's close is called before returning.
// The codec of that -c / -e name ("flac", "mad", ...), made once for the test
// program with a state of its own and kept to its end; nullptr when it is not
// built in.
CodecEntry *test_codec(const char *name);

CodecRun run_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, uint8_t size, uint8_t rate,
                   uint8_t channels, uint8_t endianness, const CodecRunOptions &opts = {});

// While it lives, an index the codec asks for (an MP4 whose index follows
// its audio) is read from `path` by the real fetcher, as for a local file;
// an empty path leaves the fetcher without a source.
struct IndexFromFile {
    explicit IndexFromFile(const std::string &path);
    ~IndexFromFile();
    IndexFromFile(const IndexFromFile &) = delete;
    IndexFromFile &operator=(const IndexFromFile &) = delete;
};
