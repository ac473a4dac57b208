// Processing stage: sits between the codecs and outputbuf for tracks that
// need another rate, feeding the resampler and copying its output on.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "output/output_api.h"
#include "process/process_api.h"
#include "process/resample.h"

static LogLevel &loglevel = loglevel_decode;

ProcessStatus process_status;

static uint8_t *default_allocate(size_t bytes) { return new (std::nothrow) uint8_t[bytes]; }

namespace {
struct Stage {
    // Own the memory behind process_status.inbuf / outbuf.
    std::unique_ptr<uint8_t[]> inbuf_store;
    std::unique_ptr<uint8_t[]> outbuf_store;
    uint8_t *(*allocate)(size_t bytes) = default_allocate;
};
constinit Stage stage;
}  // namespace

// Takes effect at the next resize_buffer; buffers already held stay. The store frees its memory
// with delete[], so a replacement has to return memory from new uint8_t[], or nullptr for failure.
void process_set_allocator(uint8_t *(*allocate)(size_t bytes)) {
    stage.allocate = allocate ? allocate : default_allocate;
}

// The retries are counted per batch and not refilled when some frames fit, so one write_samples
// call sleeps about 10 x 10 ms = 100 ms at most.
constexpr int WRITE_RETRIES = 10;
constexpr uint32_t WRITE_RETRY_MS = 10;
// Passes one process_samples gives frames the resampler did not take.
constexpr int PROCESS_MAX_PASSES = 8;

static void release_buffers() {
    stage.inbuf_store.reset();
    stage.outbuf_store.reset();
    // Clears the raw pointers together with their owners, so the next process_newstream sees null
    // buffers and allocates again.
    process_status = ProcessStatus{};
}

bool process_init(const char *params) {
    bool ok = resample_init(params);
    release_buffers();
    return ok;
}

// Reallocates one buffer when its capacity changes. A failed allocation
// leaves capacity 0 so that the next track tries again.
static void resize_buffer(std::unique_ptr<uint8_t[]> &store, uint8_t *&buf, uint32_t &max_frames, uint32_t frames) {
    // The old buffer goes first, so both are not held at once, and pointer and capacity are
    // cleared before anything can fail.
    store.reset();
    buf = nullptr;
    max_frames = 0;
    if (frames == 0) return;
    store.reset(stage.allocate(static_cast<size_t>(frames) * FRAME_BYTES));
    if (!store) return;
    buf = store.get();
    max_frames = frames;
}

uint32_t process_newstream(bool *direct, uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES],
                           uint32_t in_frames) {
    ProcessStatus &ps = process_status;
    bool active = resample_newstream(ps, rate, supported_rates);
    LOGI("processing: %s", active ? "active" : "inactive");
    *direct = !active;
    if (!active) return rate;

    ps.in_frames = 0;
    ps.out_frames = 0;
    ps.total_in = 0;
    ps.total_out = 0;

    uint32_t out_frames;
    // A whole ratio needs exactly that many frames: 1000 frames from 44100 to 88200 need 2000.
    // Other ratios get 10% spare: 1000 frames from 44100 to 48000 give 1197. in_sample_rate is not
    // 0 here, because a track without a rate is not active.
    if (ps.out_sample_rate % ps.in_sample_rate == 0)
        out_frames = in_frames * (ps.out_sample_rate / ps.in_sample_rate);
    else
        out_frames =
            static_cast<uint32_t>(static_cast<double>(in_frames) * 1.1 * ps.out_sample_rate / ps.in_sample_rate);

    // Buffers of the right size are kept from track to track. An in_frames of 0 leaves inbuf null
    // and ends in the fallback below.
    if (in_frames != ps.max_in_frames || !ps.inbuf) {
        LOGD("creating process buf in frames: %u", in_frames);
        resize_buffer(stage.inbuf_store, ps.inbuf, ps.max_in_frames, in_frames);
    }
    if (out_frames != ps.max_out_frames || !ps.outbuf) {
        LOGD("creating process buf out frames: %u", out_frames);
        resize_buffer(stage.outbuf_store, ps.outbuf, ps.max_out_frames, out_frames);
    }
    if (!ps.inbuf || !ps.outbuf) {
        LOGE("malloc fail creating process buffers");
        // The resampler was already created for this track; it is dropped because the track now
        // plays directly at its own rate.
        resample_flush();
        *direct = true;
        return rate;
    }
    return ps.out_sample_rate;
}

namespace {
void write_samples() {
    ProcessStatus &ps = process_status;
    const uint8_t *src = ps.outbuf;
    uint32_t left = ps.out_frames;
    int retries = WRITE_RETRIES;

    std::unique_lock<std::mutex> lock(outputbuf.lock);
    while (left) {
        // The free space may wrap round the end of the ring, so one copy takes the unbroken
        // stretch and the next turn of the loop takes the rest.
        uint32_t room = std::min(ring_space(outputbuf), ring_cont_write(outputbuf)) / FRAME_BYTES;
        if (room) {
            uint32_t n = std::min(room, left);
            std::memcpy(outputbuf.write_pos, src, static_cast<size_t>(n) * FRAME_BYTES);
            ring_advance_write(outputbuf, n * FRAME_BYTES);
            src += static_cast<size_t>(n) * FRAME_BYTES;
            left -= n;
        } else if (retries > 0) {
            retries--;
            // The lock is given up during the sleep, as a thread that needs it to empty the ring
            // could otherwise make no room.
            lock.unlock();
            sleep_ms(WRITE_RETRY_MS);
            lock.lock();
        } else {
            LOGE("unable to get space in output buffer");
            // The rest of this batch is dropped, so a stuck output cannot hold up the decode
            // thread for good.
            break;
        }
    }
}
}  // namespace

void process_samples() {
    ProcessStatus &ps = process_status;
    // Frames the resampler did not take are offered again at once, as long
    // as each pass moves something.
    for (int pass = 0; pass < PROCESS_MAX_PASSES && ps.in_frames; pass++) {
        uint32_t before = ps.in_frames;
        resample_samples(ps);
        write_samples();
        // A pass that took and gave nothing would do the same again. A resampler error sets
        // in_frames to 0 and ends the loop by its condition.
        if (ps.in_frames == before && ps.out_frames == 0) break;
    }
    // Whatever is left after the last pass is discarded, so the codec's next batch starts with an
    // empty inbuf.
    ps.in_frames = 0;
}

void process_drain() {
    ProcessStatus &ps = process_status;
    bool done;
    do {
        // The last call returns true with out_frames at 0, so the write after it copies nothing
        // and no batch is sent twice.
        done = resample_drain(ps);
        write_samples();
    } while (!done);
    LOGD("processing track complete - frames in: %lu out: %lu", static_cast<unsigned long>(ps.total_in),
         static_cast<unsigned long>(ps.total_out));
}

void process_close() {
    resample_flush();
    release_buffers();
}

void process_flush() {
    LOGI("process flush");
    resample_flush();
    // Input not yet converted is dropped; the buffers stay for the next track.
    process_status.in_frames = 0;
}
