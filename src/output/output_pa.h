// PortAudio device backend internals (output_pa.cpp), visible to its tests.
#pragma once

#include <atomic>
#include <cstdint>

#include <portaudio.h>

#include "output/output.h"

// Backend state, one instance. Guarded by outputbuf.lock unless said otherwise.
struct PaBackend {
    PaStream *stream = nullptr;
    uint32_t stream_rate = 0;               // rate_now when `stream` was opened
    uint8_t *device_buffer_pos = nullptr;   // audio thread only: next byte of the callback's buffer
    bool monitor_running = false;
    // Audio thread, reset before each start: frames handed to the device by
    // this stream, and once the rate has switched, the count the device must
    // have played before the stream may end (0: not draining).
    uint64_t handed = 0;
    uint64_t drain_to = 0;
    std::atomic<bool> backend_running{false};  // read without the lock by the finished callback
};
extern PaBackend pa_backend;

int find_device(const char *name);
int pa_callback(const void *input, void *output, unsigned long frame_count, const PaStreamCallbackTimeInfo *time_info,
                PaStreamCallbackFlags status_flags, void *user_data);
void pa_stream_finished(void *user_data);
int device_write_hook(uint32_t frames, bool silence, int32_t gain_left, int32_t gain_right, int32_t cross_gain_in,
                      int32_t cross_gain_out, uint8_t **cross_pos);
