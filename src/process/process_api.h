// The processing stage between the codecs and the output (process/).
#pragma once

#include <cstdint>

#include "output/output_api.h"

// Used by the decode thread under the decode lock.
struct ProcessStatus {
    uint8_t *inbuf = nullptr;
    uint8_t *outbuf = nullptr;
    uint32_t max_in_frames = 0;
    uint32_t max_out_frames = 0;
    uint32_t in_frames = 0;
    uint32_t out_frames = 0;
    uint32_t in_sample_rate = 0;
    uint32_t out_sample_rate = 0;
    uint32_t total_in = 0;
    uint32_t total_out = 0;
};
extern ProcessStatus process_status;

// False when the resampler cannot be set up: tracks then play at their own rate.
bool process_init(const char *params);
// A track at `rate` starts: the rate to play it at, *direct false when it goes
// through the stage. `in_frames` is the input batch the codec writes at most
// (its min_space in frames).
uint32_t process_newstream(bool *direct, uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES],
                           uint32_t in_frames);
void process_samples();
void process_drain();
void process_flush();
void process_close();  // shutdown: frees the resampler and the buffers
