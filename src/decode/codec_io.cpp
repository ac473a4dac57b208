#include "decode/codec_io.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "core/ring.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

namespace {
// The step in progress; guarded by the decode lock, which the step's thread
// holds except inside its wait.
struct Step {
    bool running = false;
    bool cancel = false;
    StepWait wait;
};
Step step;
std::condition_variable step_ended;
}  // namespace

size_t codec_read(void *dst, size_t bytes) {
    if (bytes == 0) return 0;
    do {
        std::lock_guard<std::mutex> g(streambuf.lock);
        size_t n = std::min<size_t>({ring_used(streambuf), ring_cont_read(streambuf), bytes});
        if (n) {
            std::memcpy(dst, streambuf.read_pos, n);
            ring_advance_read(streambuf, static_cast<uint32_t>(n));
            // A step that reads on and waits here must still wake a stream
            // thread that stopped on a full buffer, or both wait for ever.
            stream_room_freed();
            return n;
        }
    } while (codec_wait_input(0));
    return 0;
}

bool codec_wait_input(uint32_t have) {
    if (!step.running || !step.wait.wait || step.cancel) return false;
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        if (stream_status.state <= STREAM_DISCONNECTED) return false;
        if (ring_used(streambuf) > have) return true;
        // Readers that take streambuf's bytes themselves (FFmpeg's) announce
        // the room they made here, before the wait, for the same reason.
        stream_room_freed();
    }
    if (!step.wait.wait(step.wait.context, have)) step.cancel = true;
    return !step.cancel;
}

bool codec_cancelled() { return step.running && step.cancel; }

bool codec_input_finished(bool *ended) {
    std::lock_guard<std::mutex> g(streambuf.lock);
    *ended = stream_status.state <= STREAM_DISCONNECTED;
    return *ended && ring_used(streambuf) == 0;
}

void codec_start_track(uint32_t rate) {
    // The rate first: the output switches to rate_next once it reaches the start.
    output_status.rate_next = decode_newstream(rate, output_status.supported_rates);
    output_status.dsd_format_next = PCM;
    output_status.track_start = outputbuf.write_pos;
    if (output_status.fade_mode != FADE_MODE_NONE) checkfade(true);
    decode_status.new_stream = false;
}

bool decode_run_step(const CodecEntry *c, StepWait wait, DecodePhase *phase) {
    step.running = true;
    step.cancel = false;
    step.wait = wait;
    DecodePhase p = c->decode();
    bool cancelled = step.cancel;
    step = Step{};
    step_ended.notify_all();
    if (cancelled) return false;
    *phase = p;
    return true;
}

void decode_settle_step(std::unique_lock<std::mutex> &lock) {
    if (!step.running) return;
    step.cancel = true;
    decode_wake_thread();
    step_ended.wait(lock, [] { return !step.running; });
}
