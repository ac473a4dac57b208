// libsoxr alone on a raw 16-bit stereo file: the frames widened to 32 bits
// as the PCM codec writes them, converted in blocks of 4096 frames by the
// resampler the player sets up from the same parameter text. Prints the seconds the
// conversion took, so bench/run can set the whole player against it.
//   soxr_bench <file.s16le> <in rate> <out rate> [params]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "output/output_api.h"
#include "process/process_api.h"
#include "process/resample.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <file.s16le> <in rate> <out rate> [params]\n", argv[0]);
        return 2;
    }
    const unsigned long in_rate = std::strtoul(argv[2], nullptr, 10);
    const unsigned long out_rate = std::strtoul(argv[3], nullptr, 10);
    std::FILE *f = std::fopen(argv[1], "rb");
    if (!f || !in_rate || !out_rate) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<int16_t> raw;
    int16_t chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, sizeof chunk[0], 8192, f)) > 0) raw.insert(raw.end(), chunk, chunk + n);
    std::fclose(f);
    const size_t frames = raw.size() / 2;
    std::vector<int32_t> in(2 * frames);
    for (size_t i = 0; i < 2 * frames; i++) in[i] = static_cast<int32_t>(static_cast<uint32_t>(raw[i]) << 16);

    if (!resample_init(argc > 4 ? argv[4] : "")) return 2;
    std::vector<int32_t> out(2 * (frames * out_rate / in_rate + 8192));

    // The resampler the player's own set-up creates for such a track.
    auto t0 = std::chrono::steady_clock::now();
    ProcessStatus track;
    const uint32_t rates[MAX_SUPPORTED_RATES] = {static_cast<uint32_t>(out_rate)};
    soxr_t r =
        resample_newstream(track, static_cast<uint32_t>(in_rate), rates) ? resample_settings()->resampler : nullptr;
    if (!r) {
        std::fprintf(stderr, "no resampler for %lu -> %lu\n", in_rate, out_rate);
        return 1;
    }
    // Fed as the player feeds it: blocks of 4096 frames, not the whole track in one call.
    constexpr size_t BLOCK = 4096;
    soxr_error_t err = nullptr;
    size_t done_in = 0, done_out = 0, tail = 0;
    while (!err && done_in < frames) {
        size_t used = 0, made = 0;
        err = soxr_process(r, in.data() + 2 * done_in, std::min(BLOCK, frames - done_in), &used,
                           out.data() + 2 * done_out, out.size() / 2 - done_out, &made);
        done_in += used;
        done_out += made;
        if (!used && !made) break;
    }
    if (!err) err = soxr_process(r, nullptr, 0, nullptr, out.data() + 2 * done_out, out.size() / 2 - done_out, &tail);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    resample_flush();
    if (err) {
        std::fprintf(stderr, "soxr_process: %s\n", err);
        return 1;
    }
    std::printf("seconds %.6f in %zu out %zu\n", seconds, done_in, done_out + tail);
    return 0;
}
