// Resampler throughput: the processing stage batch by batch into outputbuf,
// against libsoxr converting the same frames in one call. Prints the ratio
// of the two frame rates per recipe (1.0 = the library's own limit).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ring.h"
#include "output/output_api.h"
#include "process/process_api.h"
#include "process/resample.h"

namespace {

constexpr uint32_t IN_RATE = 44100;
constexpr uint32_t OUT_RATE = 96000;
// One minute of input, 2646000 frames.
constexpr size_t FRAMES = IN_RATE * 60;

// The steady clock doesn't jump when the system time is adjusted.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Frames converted per second by the processing stage, emptying outputbuf
// after each batch as a fast output would.
double pipeline(const std::vector<int32_t> &input, const char *params, size_t *produced) {
    process_init(params);
    const uint32_t rates[MAX_SUPPORTED_RATES] = {OUT_RATE};
    bool direct = true;
    process_newstream(&direct, IN_RATE, rates, 102400 / FRAME_BYTES);  // a pcm-sized batch
    // If direct is still set, the stage won't convert this stream: the rate is 0 and *produced
    // stays unwritten.
    if (direct) return 0;
    *produced = 0;
    // Started after the set-up, so the time covers the batches and the final drain.
    auto t0 = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < FRAMES;) {
        // The last batch is cut to the frames that remain.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(process_status.max_in_frames, FRAMES - pos));
        std::memcpy(process_status.inbuf, input.data() + 2 * pos, static_cast<size_t>(n) * FRAME_BYTES);
        process_status.in_frames = n;
        process_samples();
        pos += n;
        // Held just while the ring is emptied; it is released at the end of the pass, before
        // process_samples runs again.
        std::lock_guard<std::mutex> g(outputbuf.lock);
        ring_advance_read(outputbuf, ring_used(outputbuf));
    }
    // Pushes out what the resampler still holds, so total_out is read after it.
    process_drain();
    double t = seconds_since(t0);
    *produced = process_status.total_out;
    return FRAMES / t;
}

// Takes scale, recipe and flags from the same parameter text as the stage, then gives libsoxr the
// whole input at once.
double direct_call(const std::vector<int32_t> &input, const char *params, size_t *produced) {
    resample_init(params);
    const ResampleSettings &s = *resample_settings();
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
    io.scale = s.scale;
    soxr_quality_spec_t q = soxr_quality_spec(s.q_recipe, s.q_flags);
    // Multiplying before dividing keeps the fraction of the rate ratio: 2646000 x 96000 / 44100 is
    // 5760000 frames, plus 4096 spare, at two samples each.
    std::vector<int32_t> out(2 * (FRAMES * OUT_RATE / IN_RATE + 4096));
    auto t0 = std::chrono::steady_clock::now();
    soxr_error_t err = nullptr;
    soxr_t r = soxr_create(IN_RATE, OUT_RATE, 2, &err, &io, &q, nullptr);
    if (err) return 0;
    size_t done_in = 0, done_out = 0, tail = 0;
    soxr_process(r, input.data(), FRAMES, &done_in, out.data(), out.size() / 2, &done_out);
    // A null input tells libsoxr that the stream has ended; the frames held back by its filter go
    // right behind those already written.
    soxr_process(r, nullptr, 0, nullptr, out.data() + 2 * done_out, out.size() / 2 - done_out, &tail);
    double t = seconds_since(t0);
    soxr_delete(r);
    *produced = done_out + tail;
    // Input frames per second, as in pipeline, so the two rates can be divided.
    return FRAMES / t;
}

}  // namespace

int main() {
    std::vector<int32_t> input(2 * FRAMES);
    for (size_t i = 0; i < FRAMES; i++) {
        // The peak of 1e9 is a little under half of the 32-bit range, which leaves the filter
        // headroom for overshoot. The channels carry different tones.
        input[2 * i] = static_cast<int32_t>(1e9 * std::sin(2 * M_PI * 1000.0 * i / IN_RATE));
        input[2 * i + 1] = static_cast<int32_t>(1e9 * std::sin(2 * M_PI * 1500.0 * i / IN_RATE));
    }
    // Needed before the first call of pipeline, which empties this ring after each batch.
    ring_init(outputbuf, 8 * OUTPUT_BUF_DEFAULT);
    std::printf("44100 -> 96000 stereo, %zu frames\n", FRAMES);
    for (const char *params : {"", "v"}) {
        size_t out_p = 0, out_d = 0;
        // Best of three each, interleaved, so both see the same machine state.
        double best_p = 0, best_d = 0;
        for (int i = 0; i < 3; i++) {
            // The highest rate belongs to the run least disturbed by other load.
            best_d = std::max(best_d, direct_call(input, params, &out_d));
            best_p = std::max(best_p, pipeline(input, params, &out_p));
        }
        std::printf("recipe '%s': direct %.0f frames/s (%zu out), stage %.0f frames/s (%zu out), ratio %.3f\n",
                    params[0] ? params : "default", best_d, out_d, best_p, out_p, best_d ? best_p / best_d : 0);
    }
    ring_destroy(outputbuf);
    return 0;
}
