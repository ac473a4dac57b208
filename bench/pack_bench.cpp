// Output-path throughput, each against a plain memcpy of the same bytes in
// the same run: sample packing per format, the engine packing for a backend
// that only takes the frames, and the DSD decimator as a multiple of DSD64 stereo real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/ring.h"
#include "decode/dsd_convert.h"
#include "output/output.h"
#include "output/output_api.h"

namespace {

constexpr uint32_t FRAMES = 2048;

// Interleaved stereo noise shared by the benchmarks: 2048 frames of two samples, 16384 bytes. The
// fixed seed gives each run of the program the same data, and the static is built once, on the
// first call.
std::vector<int32_t> &source() {
    static std::vector<int32_t> v = [] {
        std::mt19937 rng(3);
        std::vector<int32_t> s(FRAMES * 2);
        for (auto &x : s) x = static_cast<int32_t>(rng());
        return s;
    }();
    return v;
}

// Bytes of one stereo frame: 2 x 4, 2 x 3, and 4 for whatever format is left. main uses the result
// to find the bench_memcpy run that copied as many bytes.
uint32_t frame_bytes(SampleFormat f) { return f == S32_LE ? 8 : f == S24_3LE ? 6 : 4; }

// The first argument is the sample format, the second picks the gain: 0x10000 is the factor 1.0 in
// 16.16 fixed point, 0x8000 is one half.
void bench_pack(benchmark::State &state) {
    auto format = static_cast<SampleFormat>(state.range(0));
    int32_t gain = state.range(1) ? 0x8000 : 0x10000;
    // Sized for the widest format, 8 bytes a frame, so it holds the output of the narrower ones
    // too.
    alignas(16) static uint8_t dst[FRAMES * 8];
    const auto *src = reinterpret_cast<const uint8_t *>(source().data());
    for (auto _ : state) {
        pack_frames(dst, src, FRAMES, gain, gain, format);
        // Makes the compiler treat the written bytes as read, so the packing can't be dropped as
        // dead code.
        benchmark::ClobberMemory();
    }
    // Counted in frames, as in bench_memcpy, so the quotient of the two rates compares equal
    // amounts of audio.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES);
}

void bench_memcpy(benchmark::State &state) {
    // The argument is the bytes per packed frame: 6 copies 12288 bytes for 2048 frames.
    size_t bytes = static_cast<size_t>(state.range(0)) * FRAMES;
    alignas(16) static uint8_t dst[FRAMES * 8];
    const auto *src = reinterpret_cast<const uint8_t *>(source().data());
    for (auto _ : state) {
        std::memcpy(dst, src, bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES);
}

// The engine packs; this backend only takes what it is handed.
uint32_t take_only(const uint8_t *frames, uint32_t count, bool) {
    benchmark::DoNotOptimize(frames);
    return count;
}
// The members not named here keep their default values.
const OutputBackend TAKE_ONLY_BACKEND = {.name = "take only", .write = take_only};

// Each iteration tops up outputbuf with the clock stopped, then times 100 calls of output_frames
// on it. The fields that select backend, format and gain are set after output_init_common, so
// nothing it writes can replace them.
void bench_engine(benchmark::State &state) {
    uint32_t rates[MAX_SUPPORTED_RATES] = {44100};
    output_status = OutputStatus{};
    output_init_common(LOG_ERROR, "-", OUTPUT_BUF_DEFAULT, rates, 0);
    output_status.backend = &TAKE_ONLY_BACKEND;
    output_status.pack_format = S24_3LE;
    output_status.phase = OUTPUT_PLAYING;
    output_status.gain_left = output_status.gain_right = 0x8000;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            while (ring_space(outputbuf) >= FRAMES * 8) {
                // Stops at the physical end of the ring, and the next pass goes on from its start.
                // The cap of 16384 bytes also keeps the copy within source().
                uint32_t n = std::min(ring_cont_write(outputbuf), FRAMES * 8);
                std::memcpy(outputbuf.write_pos, source().data(), n);
                ring_advance_write(outputbuf, n);
            }
        }
        state.ResumeTiming();
        // Taken once for all 100 calls, so locking hardly weighs on the result. It is released at
        // the end of the iteration, before the next refill locks again.
        std::lock_guard<std::mutex> g(outputbuf.lock);
        for (int i = 0; i < 100; i++) output_frames(FRAMES);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * 100);
    output_free_common();
}

void bench_engine_memcpy(benchmark::State &state) {
    // The frames the engine passes on, copied plainly.
    static std::vector<uint8_t> from(OUTPUT_BUF_DEFAULT), to(FRAMES * 8);
    for (auto _ : state) {
        // Each copy reads the next 16384-byte block, the last one ending at byte 1638400, so
        // OUTPUT_BUF_DEFAULT must not be smaller than that.
        for (int i = 0; i < 100; i++) std::memcpy(to.data(), from.data() + (i % 200) * FRAMES * 8, FRAMES * 8);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * 100);
}

void bench_decimator(benchmark::State &state) {
    // DSD64 is 2822400 bits a second per channel, or 352800 bytes; two channels make 705600.
    std::vector<uint8_t> in(705600);
    std::mt19937 rng(5);
    for (auto &b : in) b = static_cast<uint8_t>(rng());
    std::vector<float> out(in.size());
    DsdDecimator *d = decimator_new();
    for (auto _ : state) {
        // Both channels of DSD64 stereo, interleaved bytes: one second of audio.
        decimator_translate(d, static_cast<uint32_t>(in.size() / 2), in.data(), 2, false, out.data(), 2);
        // The right channel starts one byte in; the stride of 2 skips the left channel's bytes on
        // input and its floats on output.
        decimator_translate(d, static_cast<uint32_t>(in.size() / 2), in.data() + 1, 2, false, out.data() + 1, 2);
        benchmark::DoNotOptimize(out.data());
    }
    // Counted in input bytes, which is why main divides this rate by 705600.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
    decimator_free(d);
}

// Gives six runs named like "bench_pack/1/0". main rebuilds these names to look up the rates, so a
// change to the arguments has to be made there as well.
BENCHMARK(bench_pack)->ArgsProduct({{S32_LE, S24_3LE, S16_LE}, {0, 1}});
BENCHMARK(bench_memcpy)->Arg(8)->Arg(6)->Arg(4);
BENCHMARK(bench_engine);
BENCHMARK(bench_engine_memcpy);
BENCHMARK(bench_decimator);

// Keeps items per second of every run for the ratio table.
class Collector : public benchmark::ConsoleReporter {
public:
    // Keyed by the full run name; a later report under the same name replaces the earlier one.
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // A run left out, for instance by a filter on the command line, yields 0. The count test keeps
    // the lookup from adding an empty entry.
    auto r = [&](const std::string &name) { return rep.rate.count(name) ? rep.rate[name] : 0.0; };
    std::printf("\nratio to memcpy of the same output bytes (1.0 = as fast as memcpy)\n");
    // The loop index serves as the SampleFormat value and as the index here, so the order must
    // follow the enum.
    const char *names[] = {"S32_LE", "S24_3LE", "S16_LE"};
    for (int f = 0; f < 3; f++) {
        double copy = r("bench_memcpy/" + std::to_string(frame_bytes(static_cast<SampleFormat>(f))));
        for (int g = 0; g < 2; g++) {
            double pack = r("bench_pack/" + std::to_string(f) + "/" + std::to_string(g));
            std::printf("  pack %-8s %-6s %6.3f\n", names[f], g ? "gain" : "unity", copy > 0 ? pack / copy : 0.0);
        }
    }
    double engine = r("bench_engine"), plain = r("bench_engine_memcpy");
    std::printf("  output_frames packing to 24 bits vs memcpy of the frames: %6.3f\n",
                plain > 0 ? engine / plain : 0.0);
    std::printf("decimator: %.0f x real time for DSD64 stereo (705600 bytes/s)\n", r("bench_decimator") / 705600.0);
    benchmark::Shutdown();
    return 0;
}
