// Output internals shared by the engine (output.cpp) and the backends.
// Everything here is guarded by outputbuf.lock unless said otherwise.
#pragma once

#include <cstdint>

#include "output/output_api.h"

// 2048 frames each: zero samples, and DSD silence (0x69 in every byte).
extern uint8_t *silencebuf;
extern uint8_t *silencebuf_dsd;
// outputbuf.lock held: writes `frames` (at most SILENCE_FRAMES) of the
// current format's silence to `dst`: zeros for PCM, the DSD idle pattern for
// native DSD, and that pattern with the running DoP markers for DoP.
void output_silence(uint8_t *dst, uint32_t frames);

// Device probe of the PortAudio backend: records the rates the device can
// open into `rates` (highest first) unless `user_rates`; false when the
// device cannot be used.
bool test_open(const char *device, uint32_t rates[MAX_SUPPORTED_RATES], bool user_rates);
// output_init_common probes devices through this; the PortAudio backend sets
// it to test_open before calling output_init_common. Left null, any device
// other than standard output cannot be opened.
extern bool (*device_probe)(const char *device, uint32_t rates[MAX_SUPPORTED_RATES], bool user_rates);

// Set by a backend that reacts to output_phase_changed / output_drop_queued
// (outputbuf.lock held); null for one that does not.
extern void (*backend_phase_changed)();
extern void (*backend_drop_queued)(bool keep);
// Frames are buffered and the phase would hand them to the device now.
bool output_audio_due();
// A device stream was opened: a track begun with none of it handed yet (the
// stream was reopened at its rate) starts once the new stream's buffer can
// be filled, so that priming it puts no silence inside the track.
void output_stream_opened();

// Write hooks receive a non-null cross_pos; *cross_pos is null unless the
// chunk is to be mixed with the incoming track of a running crossfade.

// Standard-output backend (output_stdout.cpp).
int stdout_write_hook(uint32_t frames, bool silence, int32_t gain_left, int32_t gain_right, int32_t cross_gain_in,
                      int32_t cross_gain_out, uint8_t **cross_pos);
// Pacing of silence on standard output, in microseconds of the monotonic clock.
struct SilencePace {
    bool dry = false;           // silence since the last audio (or since the start)
    uint64_t played_until = 0;  // when the silence written since running dry has played
    uint64_t wait_until = 0;    // when the chunk last held back falls due; 0 when none was
};
// True when `frames` of silence at `rate` may go out at `now_us`, and counts
// them as written; otherwise sets wait_until.
bool silence_due(SilencePace &pace, uint64_t now_us, uint32_t frames, uint32_t rate);
// Points the hook at a caller's staging buffer without starting the writer
// thread, and resets its fill count; for driving the hook directly (no pacing).
void stdout_use_staging(uint8_t *staging, uint32_t bytes_per_frame);
uint32_t stdout_staged_frames();
