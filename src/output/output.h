// Output internals shared by the engine (output.cpp) and the backends.
// Everything here is guarded by outputbuf.lock unless said otherwise.
#pragma once

#include <cstdint>

#include "output/output_api.h"

// 2048 frames each: zero samples, and DSD silence (0x69 in every byte).
extern uint8_t *silencebuf;
extern uint8_t *silencebuf_dsd;

// A backend: one record, one row of output_table.h. It is handed frames
// already mixed, gained, marked and packed in pack_format, and only moves
// bytes; the phases, times, gains and silence are the engine's. A member
// left null is not needed by that backend.
struct OutputBackend {
    const char *name = nullptr;
    // The -o name it plays to; null: any other (a sound device). The first
    // row that takes the name plays.
    const char *device = nullptr;
    // Start-up, once, after the engine reset the output's state: sets
    // pack_format and the like, calls output_init_common and starts its
    // thread. A backend that cannot run ends the process (exit_startup_failure).
    void (*open)(const OutputOptions &opts) = nullptr;
    // Shutdown, once: stops its thread, then output_free_common.
    void (*close)() = nullptr;
    // output_init_common, for a named device: records the rates it can open
    // into `rates` (highest first) unless `user_rates`; false when it cannot
    // be used.
    bool (*probe)(const char *device, uint32_t rates[MAX_SUPPORTED_RATES], bool user_rates) = nullptr;
    // -l: prints the devices it can play to.
    void (*list)() = nullptr;
    // outputbuf.lock held, on the backend's own thread (inside its call of
    // output_frames): takes `count` packed frames, all audio or all silence;
    // returns the frames taken. Audio is always taken whole: the engine has
    // already mixed and marked it in outputbuf.
    uint32_t (*write)(const uint8_t *frames, uint32_t count, bool silence) = nullptr;
    // Same thread: false while `count` frames of silence are not due yet (a
    // backend that paces silence itself); asked before the silence is made,
    // so that the DoP markers run on unbroken.
    bool (*silence_due)(uint32_t count) = nullptr;
    // outputbuf.lock held: the frames handed that the DAC has not played yet.
    uint32_t (*delay)() = nullptr;
    // outputbuf.lock held: the phase changed or frames were added
    // (output_phase_changed), or what it holds is not to be heard now
    // (output_drop_queued).
    void (*phase_changed)() = nullptr;
    void (*drop_queued)(bool keep) = nullptr;
};
// The records, each defined in its backend's file.
#define QUORVEL_OUTPUT(record) extern const OutputBackend record;
#include "output/output_table.h"
#undef QUORVEL_OUTPUT

// Frames are buffered and the phase would hand them to the device now.
bool output_audio_due();
// A device stream was opened: a track begun with none of it handed yet (the
// stream was reopened at its rate) starts once the new stream's buffer can
// be filled, so that priming it puts no silence inside the track.
void output_stream_opened();

// Standard-output backend (output_stdout.cpp).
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
