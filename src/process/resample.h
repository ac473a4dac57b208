// Resampler behind the processing stage: chooses the output rate of each
// track and converts its frames with libsoxr.
#pragma once

#include <cstddef>
#include <cstdint>

#include <soxr.h>

#include "output/output_api.h"
#include "process/process_api.h"

struct ResampleSettings {
    soxr_t resampler = nullptr;  // the current track's, or none
    uint32_t old_clips = 0;      // clips of this resampler already reported
    uint32_t q_recipe = SOXR_HQ;
    uint32_t q_flags = 0;
    double q_precision = 0;        // 0 keeps the recipe's value
    double q_phase_response = -1;  // -1 keeps the recipe's value
    double q_passband_end = 0;     // fraction of Nyquist; 0 keeps the recipe's value
    double q_stopband_begin = 0;   // fraction of Nyquist; 0 keeps the recipe's value
    double scale = 0.891250938;    // 1 dB of attenuation
    bool max_rate = false;         // asynchronous: always the output's highest rate
    bool exception = false;        // convert only rates the output lacks
};

// Settings of the run, nullptr before resample_init.
const ResampleSettings *resample_settings();

// Reads the "recipe:flags:attenuation:precision:passband:stopband:phase" text
// (nullptr or empty for the defaults). Start-up only.
bool resample_init(const char *params);
// Picks the output rate for a track from the supported rates (highest first,
// 0-terminated) and sets in/out rates in `process`; true when the track will
// be converted.
bool resample_newstream(ProcessStatus &process, uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES]);
// Converts in_frames from inbuf into outbuf (sets out_frames). Frames the
// library did not take are moved to the start of inbuf and left in in_frames.
void resample_samples(ProcessStatus &process);
// Pulls the resampler's tail into outbuf; true once it has given everything.
bool resample_drain(ProcessStatus &process);
void resample_flush();

// Allocation of the processing buffers (nullptr = failure); tests replace
// it to simulate exhaustion, nullptr puts back the stage's own.
void process_set_allocator(uint8_t *(*allocate)(size_t bytes));
