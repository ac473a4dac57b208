/*
 * Stands between the codecs and the buffers: it hands them stream bytes, takes their frames and
 * marks where tracks start. decode_run_step runs one decode call, in which the codec reads from
 * streambuf and writes either straight to outputbuf or, when decode_status.direct is off, to the
 * processing stage's input buffer. A step may wait for input midway; another thread can then
 * cancel it and use decode_settle_step to wait until it has ended. The shared io object holds that
 * step and counts the bytes taken since the last frame.
 */
#include "decode/codec_io.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>

#include "core/log.h"
#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "process/process_api.h"
#include "stream/stream_api.h"

static LogLevel &loglevel = loglevel_decode;

namespace {
// The step in progress; guarded by the decode lock, which the step's thread
// holds except inside its wait.
struct Step {
    // True only during the codec's decode call; waiting and cancelling have no effect outside it.
    bool running = false;
    bool cancel = false;
    StepWait wait;
};

// What the current stream's codec took; the decode thread's, inside steps.
struct Input {
    uint64_t since_frame = 0;  // bytes taken since the last frame (or the start)
    bool given_up = false;     // past CODEC_GARBAGE_LIMIT: the step fails
};

// codec_io's own state: the step and what its codec took.
struct CodecIo {
    Step step;
    std::condition_variable step_ended;
    // Atomic, so a cancel can be asked for without waiting for the decode lock.
    std::atomic<bool> cancel_asked{false};
    Input input;
    uint64_t garbage_limit = CODEC_GARBAGE_LIMIT;
};
CodecIo io;

inline void frames_made(uint32_t n) {
    if (n) io.input.since_frame = 0;
}
}  // namespace

// The caller holds streambuf.lock. Frames reset the count but not given_up, which lasts until
// codec_input_reset.
void codec_consume(uint32_t n) {
    ring_advance_read(streambuf, n);
    io.input.since_frame += n;
    if (io.input.since_frame > io.garbage_limit) io.input.given_up = true;
}

void codec_set_garbage_limit(uint64_t bytes) { io.garbage_limit = bytes ? bytes : CODEC_GARBAGE_LIMIT; }

std::unique_lock<std::mutex> codec_input_lock() { return std::unique_lock<std::mutex>(streambuf.lock); }

uint32_t codec_input_used() { return ring_used(streambuf); }

uint32_t codec_input_cont() { return ring_cont_read(streambuf); }

uint32_t codec_input_window() { return std::min(ring_used(streambuf), ring_cont_read(streambuf)); }

// The offset must be below the ring's size. With size 100 and read_pos at 90, offset 15 lands at
// 105, past wrap, and becomes position 5.
const uint8_t *codec_input_at(uint32_t offset) {
    const uint8_t *p = streambuf.read_pos + offset;
    return p >= streambuf.wrap ? p - streambuf.size : p;
}

// Counts to the physical end of the ring, whether or not those bytes are filled.
uint32_t codec_input_cont_from(const uint8_t *p) { return static_cast<uint32_t>(streambuf.wrap - p); }

// Copies without consuming, and checks nothing: the caller holds streambuf.lock and knows that
// offset + n bytes are there. With 10 bytes before the wrap, offset 6 and n 8 take 4 bytes there
// and 4 from the start.
void codec_gather(uint32_t offset, void *dst, uint32_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t cont = ring_cont_read(streambuf);
    if (offset >= cont) {
        std::memcpy(out, streambuf.data + (offset - cont), n);
        return;
    }
    uint32_t first = std::min(n, cont - offset);
    std::memcpy(out, streambuf.read_pos + offset, first);
    if (first < n) std::memcpy(out + first, streambuf.data, n - first);
}

// The ring keeps one byte free, so a codec waiting for more than this at once would never get it.
uint32_t codec_input_capacity() { return streambuf.size - 1; }

// Discards buffered input and takes streambuf.lock itself, so the caller must not hold it. A
// modulus of 0 becomes 1 to avoid dividing by zero.
void codec_input_align(uint32_t modulus) { ring_adjust(streambuf, modulus ? modulus : 1); }

bool codec_new_stream() { return decode_status.new_stream; }

bool codec_stop_reading() { return io.input.given_up || codec_cancelled(); }

void codec_input_reset() { io.input = Input{}; }

void codec_ask_cancel(bool on) { io.cancel_asked.store(on, std::memory_order_relaxed); }

bool codec_cancel_asked() { return io.cancel_asked.load(std::memory_order_relaxed); }

bool codec_input_urgent() { return ring_urgent(streambuf); }

// Returns at most the stretch up to the wrap, so a short count is not the end of input; only 0
// tells the caller to stop. The lock is released at the end of each pass, before codec_wait_input
// takes it again.
size_t codec_read(void *dst, size_t bytes) {
    if (bytes == 0) return 0;
    do {
        if (codec_stop_reading()) return 0;
        std::lock_guard<std::mutex> g(streambuf.lock);
        size_t n = std::min<size_t>({ring_used(streambuf), ring_cont_read(streambuf), bytes});
        if (n) {
            std::memcpy(dst, streambuf.read_pos, n);
            codec_consume(static_cast<uint32_t>(n));
            // A step that reads on and waits here must still wake a stream
            // thread that stopped on a full buffer, or both wait for ever.
            stream_room_freed();
            return n;
        }
    } while (codec_wait_input(0));
    return 0;
}

// `have` is the number of buffered bytes that proved too few. True means look again, false means
// stop waiting. The caller must not hold streambuf.lock.
bool codec_wait_input(uint32_t have) {
    if (!io.step.running || !io.step.wait.wait || codec_stop_reading()) return false;
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        if (stream_status.state <= STREAM_DISCONNECTED) return false;
        if (ring_used(streambuf) > have) return true;
        // Readers that take streambuf's bytes themselves (FFmpeg's) announce
        // the room they made here, before the wait, for the same reason.
        stream_room_freed();
    }
    // A refused wait becomes a cancel for the rest of the step, so later reads return 0 at once
    // and the codec can unwind.
    if (!io.step.wait.wait(io.step.wait.context, have)) io.step.cancel = true;
    return !io.step.cancel;
}

bool codec_cancelled() {
    // Copies the request into the step, so withdrawing it later does not revive a step that has
    // already begun to stop.
    if (io.step.running && !io.step.cancel && codec_cancel_asked()) io.step.cancel = true;
    return io.step.running && io.step.cancel;
}

bool codec_input_finished(bool *ended) {
    std::lock_guard<std::mutex> g(streambuf.lock);
    *ended = stream_status.state <= STREAM_DISCONNECTED;
    // Bytes can remain after the stream has ended, so `ended` alone does not mean the codec is
    // done.
    return *ended && ring_used(streambuf) == 0;
}

// Takes no lock, unlike codec_input_finished: for callers already holding streambuf.lock.
bool codec_input_ended() { return stream_status.state <= STREAM_DISCONNECTED; }

bool codec_input_is_file() { return stream_status.is_file; }

bool codec_input_has_metadata() { return stream_status.meta_interval != 0; }

void codec_index_fetch(uint64_t offset) { stream_index_fetch(offset); }

IndexResult codec_index_result() { return stream_index_result(); }

void codec_index_release() { stream_index_release(); }

void codec_index_explain(const IndexResult &r) { stream_index_explain(r); }

namespace {
// outputbuf.lock held, through `lock` (released and retaken meanwhile when
// the processing stage sets up).
void start_pcm_track(uint32_t rate) {
    // The rate first: the output switches to rate_next once it reaches the start.
    output_status.rate_next = decode_newstream(rate, output_status.supported_rates);
    output_status.dsd_format_next = PCM;
    // Read only after decode_newstream, which may release outputbuf.lock; a position taken before
    // it could be stale.
    output_status.track_start = outputbuf.write_pos;
    if (output_status.fade_mode != FADE_MODE_NONE) checkfade(true);
    decode_status.new_stream = false;
}
}  // namespace

void codec_start_track(uint32_t rate) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    start_pcm_track(rate);
}

void codec_start_dop_track(uint32_t rate) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    output_status.track_start = outputbuf.write_pos;
    DsdFormat wanted = output_status.dsd_format_wanted;
    // Any wanted format other than the two packed DoP ones, PCM included, falls back to plain DOP.
    output_status.dsd_format_next = (wanted == DOP_S24_LE || wanted == DOP_S24_3LE) ? wanted : DOP;
    output_status.rate_next = rate;
    // No fade on DSD data: scaling or mixing the samples would destroy the bits they carry.
    output_status.fade_state = FADE_IDLE;
    decode_status.new_stream = false;
}

DsdFormat codec_start_dsd_track(uint32_t dsd_rate, uint32_t (*native_rate)(DsdFormat, uint32_t)) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    DsdFormat format = o.dsd_format_wanted;
    // The first supported rate serves as the device's limit. The returned format tells the codec
    // what to produce, which may differ from the one wanted.
    if (format != PCM && native_rate(format, dsd_rate) > o.supported_rates[0]) {
        LOGI("DSD sample rate too high for device - converting to PCM");
        format = PCM;
    }
    if (format == PCM) {
        // One PCM frame stands for 8 DSD bits per channel: 2822400 / 8 = 352800.
        start_pcm_track(dsd_rate / 8);
        return PCM;
    }
    o.track_start = outputbuf.write_pos;
    o.rate_next = native_rate(format, dsd_rate);
    o.fade_state = FADE_IDLE;
    o.dsd_format_next = format;
    decode_status.new_stream = false;
    return format;
}

// Total room in frames, which may lie on both sides of the wrap; codec_span gives only the
// contiguous part.
uint32_t codec_room() {
    if (!decode_status.direct) {
        const ProcessStatus &p = process_status;
        // Tested first because the unsigned difference would wrap to a huge room.
        return p.max_in_frames > p.in_frames ? p.max_in_frames - p.in_frames : 0;
    }
    std::lock_guard<std::mutex> g(outputbuf.lock);
    return ring_space(outputbuf) / FRAME_BYTES;
}

CodecSpan codec_span() {
    if (!decode_status.direct) {
        const ProcessStatus &p = process_status;
        uint32_t room = p.max_in_frames > p.in_frames ? p.max_in_frames - p.in_frames : 0;
        return {reinterpret_cast<int32_t *>(p.inbuf) + static_cast<size_t>(p.in_frames) * 2, room};
    }
    // The span is used after the lock is released. A reader taking frames meanwhile only adds
    // room, so the count still holds.
    std::lock_guard<std::mutex> g(outputbuf.lock);
    return {reinterpret_cast<int32_t *>(outputbuf.write_pos),
            std::min(ring_space(outputbuf), ring_cont_write(outputbuf)) / FRAME_BYTES};
}

// Makes frames written into a span visible to the next stage; `frames` must not exceed that span.
void codec_commit(uint32_t frames) {
    frames_made(frames);
    if (!decode_status.direct) {
        process_status.in_frames += frames;
        return;
    }
    std::lock_guard<std::mutex> g(outputbuf.lock);
    ring_advance_write(outputbuf, frames * FRAME_BYTES);
}

// Never waits: a result below `frames` means the buffer is full and the caller keeps the rest.
// With 60 frames left before the wrap, 100 are written as 60 and then 40.
uint32_t codec_write(const int32_t *src, uint32_t frames) {
    uint32_t done = 0;
    while (done < frames) {
        CodecSpan s = codec_span();
        uint32_t n = std::min(s.frames, frames - done);
        if (n == 0) break;
        std::memcpy(s.at, src + static_cast<size_t>(done) * 2, static_cast<size_t>(n) * FRAME_BYTES);
        codec_commit(n);
        done += n;
    }
    return done;
}

uint32_t codec_fill(uint32_t (*fill)(void *context, CodecSpan span), void *context) {
    if (!decode_status.direct) {
        uint32_t n = fill(context, codec_span());
        codec_commit(n);
        return n;
    }
    // Held while `fill` runs, so the callback must not call codec_span, codec_commit or anything
    // else that takes outputbuf.lock. The advance is done here directly for the same reason.
    std::lock_guard<std::mutex> g(outputbuf.lock);
    uint32_t n = fill(context, {reinterpret_cast<int32_t *>(outputbuf.write_pos),
                                std::min(ring_space(outputbuf), ring_cont_write(outputbuf)) / FRAME_BYTES});
    ring_advance_write(outputbuf, n * FRAME_BYTES);
    frames_made(n);
    return n;
}

bool decode_run_step(const CodecEntry *c, StepWait wait, DecodePhase *phase) {
    io.step.running = true;
    io.step.cancel = false;
    io.step.wait = wait;
    DecodePhase p = c->decode();
    // Asked before the step is reset, since codec_cancelled reports false once nothing is running.
    bool cancelled = codec_cancelled();
    io.step = Step{};
    io.step_ended.notify_all();
    // *phase stays untouched, so the caller must not use it after a false return.
    if (cancelled) return false;
    // Overrides even DECODE_DONE: a stream that passed the limit without a frame counts as failed.
    if (io.input.given_up && p != DECODE_FAILED) {
        LOGW("no frame in %llu bytes - giving up", static_cast<unsigned long long>(io.input.since_frame));
        p = DECODE_FAILED;
    }
    *phase = p;
    return true;
}

// The caller holds the decode lock through `lock`, so a running step can only be inside its wait.
// The condition wait gives the lock up so that the step can retake it, unwind and notify. Calling
// this from within the step itself would never return.
void decode_settle_step(std::unique_lock<std::mutex> &lock) {
    if (!io.step.running) return;
    io.step.cancel = true;
    decode_wake_thread();
    io.step_ended.wait(lock, [] { return !io.step.running; });
}
