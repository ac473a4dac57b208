// Runs decode steps of a codec that is already open, with all its input in
// streambuf from the start, so that a test can look at every step, keep the
// codec open between streams or make it write into a processing buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/decode_api.h"

struct DriveOptions {
    bool processing = false;     // write into a processing input buffer instead of outputbuf
    uint32_t in_frames = 0;      // its capacity (max_in_frames); emptied after each step
    uint32_t meta_interval = 0;  // the stream's ICY metadata interval
    int max_steps = 20000;
};

struct DriveResult {
    std::vector<int32_t> samples;        // interleaved left,right as written
    std::vector<uint32_t> step_frames;   // frames written by each step
    DecodePhase result = DECODE_ACTIVE;  // DECODE_ACTIVE when max_steps ran out
    uint32_t track_rate = 0;             // output_status.rate_next after the run
};

// Neither opens nor closes the codec; sets new_stream for the step sequence.
DriveResult drive_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, const DriveOptions &opts = {});
