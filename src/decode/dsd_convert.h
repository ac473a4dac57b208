// DSD-to-PCM decimator: a 96-tap symmetric FIR low-pass evaluated once per
// DSD byte of one channel, through six tables of partial sums.
#pragma once

#include <array>
#include <cstdint>

// True when the two channels' marker bytes (`stride` apart) run through 32
// alternating DoP markers within `frames`.
bool dop_detect(const uint8_t *left_marker, const uint8_t *right_marker, uint32_t stride, uint32_t frames);

struct DsdDecimator {
    uint8_t history[16];  // most recent bytes of the channel, a ring indexed with AND 15
    uint32_t position;    // slot of the next byte
};

extern const double HALF_TAPS[48];  // h0 (centre) to h47
extern const std::array<uint8_t, 256> BIT_REVERSE;
extern const std::array<std::array<float, 256>, 6> TAP_TABLES;  // T5 holds h0..h7, T0 h40..h47

DsdDecimator *decimator_new();  // reset; nullptr when memory runs out
void decimator_reset(DsdDecimator *d);
void decimator_free(DsdDecimator *d);
// Converts `count` bytes read `src_step` bytes apart into `count` floats
// written `dst_step` floats apart. `lsb_first`: the earliest bit of each byte
// is its least significant one.
void decimator_translate(DsdDecimator *d, uint32_t count, const uint8_t *src, uint32_t src_step, bool lsb_first,
                         float *dst, uint32_t dst_step);

// The sums of decimator_translate for tests: outputs for the n windows that
// start at off[0..n-1] (n + 11 offsets, each decimator_row_offset of a byte,
// the older half bit-reversed), by the vector kernel (SSE2 or NEON, its tail
// by the portable loop) or by the portable loop alone. Returns the outputs
// the vector instructions made (0 where there are none).
uint32_t decimator_convert_kernel(bool vector, const uint16_t *off, uint32_t n, float *dst);
uint16_t decimator_row_offset(uint8_t byte);
