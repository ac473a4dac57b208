// Standard-output backend: a writer thread runs the engine for 2048 frames
// at a time, packed by it in the chosen sample format, and writes them out.
// The reader of the pipe sets the pace of the audio; silence goes out at the
// pace of the wall clock, so a reader with no clock of its own gets exactly
// the audio and the silences the server asked for, at their length.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/log_queue.h"
#include "core/platform.h"
#include "core/util.h"
#include "output/output.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_output;

static constexpr uint32_t STAGING_FRAMES = 2048;
static constexpr uint32_t STAGING_BYTES = STAGING_FRAMES * FRAME_BYTES;

// Touched only by the writer thread once it runs (its write runs on it).
static uint8_t *buf = nullptr;
static uint32_t buffill = 0;
static uint32_t bytes_per_frame = 8;

static bool running = false;                  // outputbuf.lock
static std::atomic<bool> writer_left{false};  // the writer is past its last pass
static std::atomic<bool> reader_gone{false};  // standard output was closed by its reader
static Thread thread;

// The writer's pacing; null while the backend is driven directly (stdout_use_staging).
static SilencePace writer_pace;
static SilencePace *pace = nullptr;
// The writer waits on this for held-back silence to fall due, or for audio to arrive.
static WakeEvent writer_wake;
static std::atomic<bool> writer_waiting{false};

// A reader that stalled for a while does not get the silence of the stall in one burst afterwards.
static constexpr uint64_t MAX_SILENCE_LAG_US = 100000;

bool silence_due(SilencePace &p, uint64_t now_us, uint32_t frames, uint32_t rate) {
    if (!p.dry) {
        LOGQD("ran dry: silence from now at %u Hz", rate);
        p.dry = true;
        p.played_until = now_us;
    }
    if (now_us > p.played_until + MAX_SILENCE_LAG_US) p.played_until = now_us - MAX_SILENCE_LAG_US;
    uint64_t span = static_cast<uint64_t>(frames) * 1000000u / (rate ? rate : 44100);
    if (now_us < p.played_until + span) {
        p.wait_until = p.played_until + span;
        return false;
    }
    p.played_until += span;
    p.wait_until = 0;
    return true;
}

void output_frames_arrived() {
    if (writer_waiting.exchange(false)) event_signal(writer_wake);
}

static uint32_t frame_size(SampleFormat f) {
    switch (f) {
    case S24_3LE: return 6;
    case S16_LE: return 4;
    default: return 8;
    }
}

// Packed by the engine: only staged here, written out after the pass.
static uint32_t stdout_write(const uint8_t *frames, uint32_t count, bool silence) {
    if (pace && !silence) pace->dry = false;
    std::memcpy(buf + static_cast<size_t>(buffill) * bytes_per_frame, frames,
                static_cast<size_t>(count) * bytes_per_frame);
    buffill += count;
    return count;
}

static bool stdout_silence_due(uint32_t count) {
    return !pace || silence_due(*pace, clock_us(), count, output_status.rate_now);
}

static bool still_running() {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    return running;
}

// False once the reader has gone: nothing written from now on can arrive.
static bool write_staged(size_t bytes) {
    const uint8_t *p = buf;
    bool warned = false;
    while (bytes > 0) {
        size_t done = 0;
        int err = stdout_write_all(p, bytes, &done);
        p += done;
        bytes -= done;
        if (!err) break;
        if (error_pipe_closed(err)) {
            LOGE("standard output was closed by its reader: stopping");
            return false;
        }
        // Closed, full (/dev/full) or broken: nothing written from now on arrives either.
        if (!error_would_block(err)) {
            LOGE("writing to standard output failed: %s; stopping", error_text(err));
            return false;
        }
        // A full non-blocking pipe: try again, without spinning.
        if (!warned) {
            warned = true;
            LOGW("writing to standard output failed: %s; retrying", error_text(err));
        }
        if (!still_running()) break;
        sleep_ms(10);
    }
    return true;
}

static void *output_thread(void *) {
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        bytes_per_frame = frame_size(output_status.pack_format);
        writer_pace = SilencePace{};
        pace = &writer_pace;
    }
    for (;;) {
        uint64_t wait_until;
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            if (!running) break;
            // The reader is the DAC: what this pass stages is handed over now.
            output_request_at(clock_us());
            writer_pace.wait_until = 0;
            output_frames(STAGING_FRAMES);
            wait_until = buffill == 0 ? writer_pace.wait_until : 0;
            // Set under the lock: audio written after it is signalled (output_frames_arrived).
            if (wait_until) writer_waiting = true;
        }
        // Not a real-time thread: the lines about these frames (a track's
        // start, a pause) go to the log before the frames leave, as a reader
        // of both expects.
        log_queue_drain();
        if (buffill > 0) {
            bool reader_there = write_staged(static_cast<size_t>(buffill) * bytes_per_frame);
            buffill = 0;
            if (!reader_there) {
                reader_gone = true;
                if (stdout_reader_gone) stdout_reader_gone();
                break;
            }
        } else if (wait_until) {
            uint64_t now = clock_us();
            if (wait_until > now) event_wait(writer_wake, static_cast<int>((wait_until - now + 999) / 1000));
            writer_waiting = false;
        }
    }
    writer_left = true;
    return nullptr;
}

bool output_reader_gone() { return reader_gone; }
void (*stdout_reader_gone)() = nullptr;

static void stdout_open(const OutputOptions &opts) {
    const char *format_text = opts.params;
    loglevel = opts.level;
    LOGI("init output stdout");

    buf = new (std::nothrow) uint8_t[STAGING_BYTES];
    if (!buf) {
        LOGE("unable to malloc buf");
        LOGE(HINT_RESOURCES);
        // Without a staging buffer there can be no output at all.
        exit_startup_failure();
    }
    buffill = 0;

    uint32_t given[MAX_SUPPORTED_RATES];
    std::memcpy(given, opts.rates, sizeof given);
    if (given[0] == 0) given[0] = 44100;

    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        output_status.pack_format = S32_LE;
        output_status.min_start_frames = 4096;
        output_status.rate_delay_ms = opts.rate_delay_ms;
        if (format_text) {
            if (std::strcmp(format_text, "24") == 0)
                output_status.pack_format = S24_3LE;
            else if (std::strcmp(format_text, "16") == 0)
                output_status.pack_format = S16_LE;
        }
    }

    output_init_common(opts.level, "-", opts.buffer_bytes, given, 0);

    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        running = true;
    }
    writer_left = false;
    reader_gone = false;
    if (!event_valid(writer_wake)) event_create(writer_wake);  // without it the waits are plain sleeps
    if (!thread_start(thread, output_thread, nullptr, 64 * 1024, "output")) {
        LOGE("unable to start output thread");
        LOGE(HINT_RESOURCES);
        exit_startup_failure();
    }
}

static void stdout_close() {
    LOGI("close output");
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        running = false;
    }
    event_signal(writer_wake);
    // A writer blocked on a reader that stopped reading must not hold up the exit.
    for (int i = 0; i < 50 && !writer_left; i++) sleep_ms(10);
    if (!writer_left) {
        LOGI("output thread still writing: leaving its buffers in place");
        thread_detach(thread);  // the process ends without it
        return;
    }
    thread_join(thread);
    delete[] buf;
    buf = nullptr;
    output_free_common();
}

void stdout_use_staging(uint8_t *staging, uint32_t frame_bytes) {
    pace = nullptr;
    buf = staging;
    buffill = 0;
    bytes_per_frame = frame_bytes;
}

uint32_t stdout_staged_frames() { return buffill; }

// The reader is the DAC: nothing written is held back from it.
extern const OutputBackend STDOUT_BACKEND = {
    .name = "stdout",
    .device = "-",
    .open = stdout_open,
    .close = stdout_close,
    .write = stdout_write,
    .silence_due = stdout_silence_due,
};
