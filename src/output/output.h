// Output internals shared by the engine (output.cpp) and the backends.
// Everything here is guarded by outputbuf.lock unless said otherwise.
#pragma once

#include <cstdint>

#include "output/output_api.h"

// 2048 frames each: zero samples, and DSD silence (0x69 in every byte).
extern uint8_t *silencebuf;
extern uint8_t *silencebuf_dsd;

// A backend as the engine sees it: it is handed frames already mixed,
// gained, marked and packed in pack_format, and only moves bytes.
struct OutputBackend {
    // outputbuf.lock held, on the backend's own thread (inside its call of
    // output_frames): takes `count` packed frames, all audio or all silence;
    // returns the frames taken. Audio is always taken whole: the engine has
    // already mixed and marked it in outputbuf.
    uint32_t (*write)(const uint8_t *frames, uint32_t count, bool silence) = nullptr;
    // Optional, same thread: false while `count` frames of silence are not
    // due yet (a backend that paces silence itself); asked before the silence
    // is made, so that the DoP markers run on unbroken.
    bool (*silence_due)(uint32_t count) = nullptr;
};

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

// Standard-output backend (output_stdout.cpp).
extern const OutputBackend STDOUT_BACKEND;
// Pacing of silence on standard output, in microseconds of the monotonic clock.
struct SilencePace {
    bool dry = false;           // silence since the last audio (or since the start)
    uint64_t played_until = 0;  // when the silence written since running dry has played
    uint64_t wait_until = 0;    // when the chunk last held back falls due; 0 when none was
};
// True when `frames` of silence at `rate` may go out at `now_us`, and counts
// them as written; otherwise sets wait_until.
bool silence_due(SilencePace &pace, uint64_t now_us, uint32_t frames, uint32_t rate);
// Points the backend at a caller's staging buffer without starting the
// writer thread, and resets its fill count; for driving it directly (no pacing).
void stdout_use_staging(uint8_t *staging, uint32_t bytes_per_frame);
uint32_t stdout_staged_frames();
