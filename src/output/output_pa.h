// PortAudio device backend internals (output_pa.cpp), visible to its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <portaudio.h>

#include "output/output.h"

// Backend state, one instance. Guarded by outputbuf.lock unless said otherwise.
struct PaBackend {
    PaStream *stream = nullptr;
    uint32_t stream_rate = 0;              // rate_now when `stream` was opened
    uint8_t *device_buffer_pos = nullptr;  // audio thread only: next byte of the callback's buffer
    // Audio thread, reset before each start: frames handed to the device by
    // this stream, and once the rate has switched, the count the device must
    // have played before the stream may end (0: not draining).
    uint64_t handed = 0;
    uint64_t drain_to = 0;
    // Audio thread, reset before each start: frames handed while the output
    // has been idle.
    uint64_t idle_run = 0;
    // Audio thread, reset before each start: frames of silence handed since
    // the output last played; once past the device's buffer, it holds nothing else.
    uint64_t quiet_run = 0;
    uint32_t buffer_frames = 0;  // what the open stream's device buffer holds
    uint32_t period_frames = 0;  // the most one callback has asked for
    // The callback ended the stream after idling; it stays open, stopped,
    // until audio is due.
    // Read by the finished callback, which PortAudio may call from a thread
    // it is cancelling: atomic as well as set under the lock.
    std::atomic<bool> idle_stopped{false};
    // What the device holds is to be dropped: the device thread aborts the
    // stream and starts it again, primed from the callback.
    bool restart_wanted = false;
    std::atomic<bool> restarting{false};  // a restart's abort: not a finished stream to reopen
    // A pause drops audio the DAC has not played yet; it is kept and handed
    // again first when playback resumes. `history` holds the last frames
    // handed to the device (audio thread), `replay` the dropped ones.
    std::unique_ptr<uint8_t[]> history;
    std::unique_ptr<uint8_t[]> replay;
    uint32_t history_frames = 0;  // capacity of either
    uint32_t history_pos = 0;     // next frame written into history
    uint32_t replay_left = 0;
    uint32_t replay_pos = 0;
    bool keep_dropped = false;        // the drop asked for is a pause's
    uint64_t handed_since_drop = 0;   // silence handed while the drop waits
    double last_dac_time = 0;         // monotonic seconds at which the last callback's first frame plays
    uint64_t last_handed_before = 0;  // frames handed before that callback
    // When a restart's abort dropped what the device held: the library ends
    // the stream in the callback's thread, then calls the finished callback.
    // Set by the finished callback, which PortAudio may call from a thread
    // it is cancelling: atomic as well as set under the lock.
    std::atomic<double> dropped_at{0};  // monotonic seconds (the steady clock), 0 until then
    std::atomic<uint64_t> dropped_at_us{0};
    // The stream ended by itself (a rate switch, the output off, a device
    // failure): the device thread closes it and opens another.
    bool finished = false;
    std::atomic<bool> closing{false};
    bool untimed_logged =
        false;  // the device gave no timing, said once  // the device thread is closing it: not a finished stream
    uint32_t stop_when_idle_ms = 0;
    std::atomic<bool> backend_running{false};  // read without the lock by the finished callback
};
extern PaBackend pa_backend;

int find_device(const char *name);
int pa_callback(const void *input, void *output, unsigned long frame_count, const PaStreamCallbackTimeInfo *time_info,
                PaStreamCallbackFlags status_flags, void *user_data);
void pa_stream_finished(void *user_data);
// Frames handed to the stream that the DAC has not played at `now`
// (steady-clock seconds), from the last callback's timing.
uint64_t unplayed_at(const PaBackend &b, double now);
