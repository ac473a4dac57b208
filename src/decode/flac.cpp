// FLAC and Ogg FLAC decoding with libFLAC's stream decoder, which pulls its
// input from streambuf and hands each decoded block to write_cb.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/player.h"

static LogLevel &loglevel = loglevel_decode;

// FLAC blocks hold at most 65535 frames.
constexpr uint32_t FLAC_MAX_BLOCK = 65535;

struct FlacState {
    FLAC__StreamDecoder *decoder = nullptr;
    // The part of a block that found no room; written before the next block
    // is decoded, so blocks always reach the output whole and in order.
    std::unique_ptr<int32_t[]> pending;
    uint32_t pending_frames = 0;
    uint32_t pending_done = 0;
    // The stream's first bytes, for the largest frame size its STREAMINFO
    // declares (0: unknown, or not native FLAC).
    uint8_t head[18] = {};
    uint32_t head_len = 0;
    uint32_t max_frame = 0;
    // A step run on the decode thread itself, and whether it ran dry.
    bool inline_step = false;
    bool ran_dry = false;
};

static FlacState *flac;

// libFLAC cannot be told "no input yet": given 0 bytes it asks again at once,
// inside the same step, so a frame or metadata block that ends beyond the
// buffered bytes would spin there, holding the decode lock, until the network
// delivers. Such steps run on a worker that parks when it runs out of input
// mid-unit; the step then returns and the decode thread waits for input as it
// does for any codec. One side runs at a time, so the worker acts for the
// decode thread under the locks that thread holds. Steps that cannot run dry
// (the stream has ended, or a frame of the declared largest size is buffered)
// run on the decode thread itself, which saves two thread switches.
struct FlacWorker {
    enum Command { NONE, PROCESS, RESUME, ABORT, QUIT };
    std::mutex lock;
    std::condition_variable cond;
    Command command = NONE;
    bool busy = false;    // the worker is using the decoder
    bool parked = false;  // it waits in read_cb for input, mid-unit
    FLAC__bool ok = true;
    Thread thread;
};

static FlacWorker worker;

constexpr size_t FLAC_WORKER_STACK = 256 * 1024;

// Hands the worker a command and waits until it is done or parked.
static void worker_run(FlacWorker::Command command) {
    std::unique_lock<std::mutex> g(worker.lock);
    worker.command = command;
    worker.busy = true;
    worker.cond.notify_all();
    worker.cond.wait(g, [] { return !worker.busy; });
}

static void *worker_thread(void *) {
    std::unique_lock<std::mutex> g(worker.lock);
    for (;;) {
        worker.cond.wait(g, [] { return worker.command != FlacWorker::NONE; });
        FlacWorker::Command command = worker.command;
        worker.command = FlacWorker::NONE;
        if (command == FlacWorker::PROCESS) {
            g.unlock();
            FLAC__bool ok = FLAC__stream_decoder_process_single(flac->decoder);
            g.lock();
            worker.ok = ok;
        }
        worker.busy = false;
        worker.cond.notify_all();
        if (command == FlacWorker::QUIT) break;
    }
    return nullptr;
}

// Called on the worker inside process_single when no input is buffered and
// the stream is still open. Returns false when the unit is to be abandoned
// (a QUIT is only sent once no unit is parked).
static bool worker_park() {
    std::unique_lock<std::mutex> g(worker.lock);
    worker.parked = true;
    worker.busy = false;
    worker.cond.notify_all();
    worker.cond.wait(g, [] { return worker.command != FlacWorker::NONE; });
    FlacWorker::Command command = worker.command;
    worker.command = FlacWorker::NONE;
    worker.parked = false;
    return command == FlacWorker::RESUME;
}

static bool worker_start() {
    if (worker.thread.started) return true;
    worker.command = FlacWorker::NONE;
    worker.busy = worker.parked = false;
    return thread_start(worker.thread, worker_thread, nullptr, FLAC_WORKER_STACK);
}

// Leaves the decoder free for the calling thread: a parked unit is abandoned.
static void worker_settle() {
    if (worker.thread.started && worker.parked) worker_run(FlacWorker::ABORT);
}

static void worker_stop() {
    if (!worker.thread.started) return;
    worker_settle();
    worker_run(FlacWorker::QUIT);
    thread_join(worker.thread);
    worker.thread = Thread{};
}

// STREAMINFO's largest frame size: bytes 15-17 after "fLaC" and the block header.
static void note_head(const FLAC__byte *bytes, size_t count) {
    size_t n = std::min<size_t>(count, sizeof flac->head - flac->head_len);
    std::memcpy(flac->head + flac->head_len, bytes, n);
    flac->head_len += static_cast<uint32_t>(n);
    if (n && flac->head_len == sizeof flac->head && std::memcmp(flac->head, "fLaC", 4) == 0 &&
        (flac->head[4] & 0x7F) == 0) {
        flac->max_frame = (uint32_t{flac->head[15]} << 16) | (uint32_t{flac->head[16]} << 8) | flac->head[17];
    }
}

static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *want,
                                             void *) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            size_t count = std::min<size_t>({ring_used(streambuf), ring_cont_read(streambuf), *want});
            bool end = stream_status.state <= STREAM_DISCONNECTED;
            if (count || end) {
                std::memcpy(buffer, streambuf.read_pos, count);
                ring_advance_read(streambuf, static_cast<uint32_t>(count));
                *want = count;
                if (flac->head_len < sizeof flac->head) note_head(buffer, count);
                return count == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
            }
        }
        // Only a frame larger than its stream declares gets here on the
        // decode thread: that frame is dropped and the library looks for the next.
        if (flac->inline_step) {
            flac->ran_dry = true;
            *want = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        if (!worker_park()) {
            *want = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
    }
}

// Left-justifies `n` frames of the block from frame `from` into `dst`.
static void convert_frames(int32_t *dst, const FLAC__int32 *left, const FLAC__int32 *right, uint32_t from,
                           uint32_t n, uint32_t bits) {
    if (bits < 4 || bits > 32) {
        std::memset(dst, 0, static_cast<size_t>(n) * FRAME_BYTES);
        return;
    }
    // Unsigned shift: the library delivers sign-extended values.
    uint32_t shift = 32 - bits;
    for (uint32_t i = 0; i < n; i++) {
        *dst++ = static_cast<int32_t>(static_cast<uint32_t>(left[from + i]) << shift);
        *dst++ = static_cast<int32_t>(static_cast<uint32_t>(right[from + i]) << shift);
    }
}

// Room for frames at the current destination. outputbuf.lock held in direct mode.
static uint32_t room_frames(bool direct) {
    if (direct) return std::min(ring_space(outputbuf), ring_cont_write(outputbuf)) / FRAME_BYTES;
    return process_status.max_in_frames > process_status.in_frames
               ? process_status.max_in_frames - process_status.in_frames
               : 0;
}

static int32_t *destination(bool direct) {
    if (direct) return reinterpret_cast<int32_t *>(outputbuf.write_pos);
    return reinterpret_cast<int32_t *>(process_status.inbuf) + static_cast<size_t>(process_status.in_frames) * 2;
}

static void advance(bool direct, uint32_t n) {
    if (direct)
        ring_advance_write(outputbuf, n * FRAME_BYTES);
    else
        process_status.in_frames += n;
}

// Writes what fits of the held-back frames. Returns true when none remain.
// outputbuf.lock held in direct mode.
static bool write_pending(bool direct) {
    while (flac->pending_done < flac->pending_frames) {
        uint32_t n = std::min(room_frames(direct), flac->pending_frames - flac->pending_done);
        if (n == 0) return false;
        std::memcpy(destination(direct), flac->pending.get() + static_cast<size_t>(flac->pending_done) * 2,
                    static_cast<size_t>(n) * FRAME_BYTES);
        advance(direct, n);
        flac->pending_done += n;
    }
    flac->pending_frames = flac->pending_done = 0;
    return true;
}

static void start_track(const FLAC__Frame *frame, const FLAC__int32 *left, const FLAC__int32 *right) {
    uint32_t rate = frame->header.sample_rate;
    std::lock_guard<std::mutex> g(outputbuf.lock);
    LOGI("setting track_start");
    output_status.track_start = outputbuf.write_pos;
    decode_status.new_stream = false;

    // The marker byte is the top byte of the 24-bit value, byte 2 of the
    // little-endian 32-bit sample.
    if (frame->header.bits_per_sample == 24 &&
        dop_detect(reinterpret_cast<const uint8_t *>(left) + 2, reinterpret_cast<const uint8_t *>(right) + 2,
                   4, frame->header.blocksize)) {
        LOGI("file contains DOP");
        DsdFormat wanted = output_status.dsd_format_wanted;
        output_status.dsd_format_next = (wanted == DOP_S24_LE || wanted == DOP_S24_3LE) ? wanted : DOP;
        output_status.rate_next = rate;
        output_status.fade_state = FADE_IDLE;
        return;
    }
    output_status.rate_next = decode_newstream(rate, output_status.supported_rates);
    output_status.dsd_format_next = PCM;
    if (output_status.fade_mode != FADE_MODE_NONE) checkfade(true);
}

static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                               const FLAC__int32 *const buffer[], void *) {
    uint32_t frames = frame->header.blocksize;
    uint32_t bits = frame->header.bits_per_sample;
    const FLAC__int32 *left = buffer[0];
    const FLAC__int32 *right = frame->header.channels >= 2 ? buffer[1] : buffer[0];

    if (decode_status.new_stream) start_track(frame, left, right);
    if (bits < 4 || bits > 32) LOGE("unsupported bits per sample: %u", bits);

    bool direct = decode_status.direct;
    std::unique_lock<std::mutex> lock(outputbuf.lock, std::defer_lock);
    if (direct) lock.lock();

    uint32_t done = 0;
    // Frames held back from an earlier block go first.
    if (write_pending(direct)) {
        while (done < frames) {
            uint32_t n = std::min(room_frames(direct), frames - done);
            if (n == 0) break;
            convert_frames(destination(direct), left, right, done, n, bits);
            advance(direct, n);
            done += n;
        }
    }
    if (done < frames) {
        uint32_t keep = frames - done;
        int32_t *dst = flac->pending.get() + static_cast<size_t>(flac->pending_frames) * 2;
        if (flac->pending_frames + keep <= FLAC_MAX_BLOCK) {
            convert_frames(dst, left, right, done, keep, bits);
            flac->pending_frames += keep;
        } else {
            LOGE("no room for block - dropping %u frames", keep);
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

static void error_cb(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *) {
    LOGI("flac error: %s", FLAC__StreamDecoderErrorStatusString[status]);
}

static void flac_open(uint8_t size, uint8_t, uint8_t, uint8_t) {
    if (!flac->pending) {
        flac->pending.reset(new (std::nothrow) int32_t[static_cast<size_t>(FLAC_MAX_BLOCK) * 2]);
    }
    flac->pending_frames = flac->pending_done = 0;
    flac->head_len = flac->max_frame = 0;
    flac->inline_step = flac->ran_dry = false;
    worker_settle();
    if (flac->decoder) {
        FLAC__stream_decoder_reset(flac->decoder);
    } else {
        flac->decoder = FLAC__stream_decoder_new();
    }
    if (flac->decoder && !worker_start()) {
        FLAC__stream_decoder_delete(flac->decoder);
        flac->decoder = nullptr;
    }
    if (!flac->decoder || !flac->pending) {
        LOGE("unable to create flac decoder");
        return;
    }
    // A reset object keeps its first initialisation (ALREADY_INITIALIZED).
    if (size == 'o') {
        LOGD("ogg/flac container - using init_ogg_stream");
        FLAC__stream_decoder_init_ogg_stream(flac->decoder, read_cb, nullptr, nullptr, nullptr, nullptr, write_cb,
                                             nullptr, error_cb, nullptr);
    } else {
        FLAC__stream_decoder_init_stream(flac->decoder, read_cb, nullptr, nullptr, nullptr, nullptr, write_cb,
                                         nullptr, error_cb, nullptr);
    }
}

static void flac_close() {
    worker_stop();
    if (flac->decoder) FLAC__stream_decoder_delete(flac->decoder);
    flac->decoder = nullptr;
    flac->pending_frames = flac->pending_done = 0;
}

static bool step_cannot_run_dry() {
    FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(flac->decoder);
    bool frames = state == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC || state == FLAC__STREAM_DECODER_READ_FRAME;
    std::lock_guard<std::mutex> g(streambuf.lock);
    if (stream_status.state <= STREAM_DISCONNECTED) return true;
    return frames && flac->max_frame && ring_used(streambuf) >= flac->max_frame;
}

static DecodePhase flac_decode() {
    if (!flac->decoder || !flac->pending) return DECODE_FAILED;

    // The rest of a block that did not fit; the library's state is looked
    // at again once it is out.
    if (flac->pending_frames) {
        bool direct = decode_status.direct;
        std::unique_lock<std::mutex> lock(outputbuf.lock, std::defer_lock);
        if (direct) lock.lock();
        write_pending(direct);
        return DECODE_ACTIVE;
    }

    FLAC__bool ok;
    if (!worker.parked && step_cannot_run_dry()) {
        flac->inline_step = true;
        ok = FLAC__stream_decoder_process_single(flac->decoder);
        flac->inline_step = false;
        if (flac->ran_dry) {
            // The declared size is not to be trusted: the worker takes the
            // rest of this stream.
            flac->ran_dry = false;
            flac->max_frame = 0;
            LOGI("flac frame longer than the stream declares: dropped");
            FLAC__stream_decoder_flush(flac->decoder);
            return DECODE_ACTIVE;
        }
    } else {
        worker_run(worker.parked ? FlacWorker::RESUME : FlacWorker::PROCESS);
        // Still waiting for the rest of its unit: come back with more input.
        if (worker.parked) return DECODE_ACTIVE;
        ok = worker.ok;
    }
    FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(flac->decoder);
    if (!ok && state != FLAC__STREAM_DECODER_END_OF_STREAM) {
        LOGI("flac error: %s", FLAC__StreamDecoderStateString[state]);
    }
    if (flac->pending_frames) return DECODE_ACTIVE;
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM) return DECODE_DONE;
    if (state > FLAC__STREAM_DECODER_END_OF_STREAM) return DECODE_FAILED;
    return DECODE_ACTIVE;
}

static CodecEntry flac_entry = {'f', "ogf,flc", 16384, 204800, flac_open, flac_close, flac_decode};

CodecEntry *register_flac() {
    static FlacState state;
    flac = &state;
    LOGI("using flac to decode ogf,flc");
    return &flac_entry;
}
