// Helpers for the lossy codec tests (AAC, Vorbis, Opus): sources made here,
// encoded by the system's tools, and comparisons that allow for encoder
// delay and float rounding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lossy {

using Bytes = std::vector<uint8_t>;

std::string quote(const std::string &s);
// A fresh path in the test's temporary directory ending in `suffix`.
std::string temp_path(const std::string &suffix);

// 16-bit interleaved source: a tone per channel (`base` Hz plus 110 Hz per
// channel) with a slow sweep, so that alignment is unambiguous.
std::vector<int16_t> make_source(uint32_t frames, int channels, uint32_t rate, double base = 330.0);
// Writes a 16-bit WAV file.
void write_wav(const std::string &path, const std::vector<int16_t> &pcm, int channels, uint32_t rate);
// Reads the interleaved 16-bit samples of a plain PCM WAV (empty when not one).
std::vector<int16_t> read_wav(const std::string &path, int *channels, uint32_t *rate);

// Runs `cmd` (a shell command producing `out`) and returns the bytes of
// `out`; empty when the command fails.
Bytes make_with(const std::string &cmd, const std::string &out);

// The left channel of interleaved player frames, as floats of full scale 1.
std::vector<double> left_of(const std::vector<int32_t> &frames);
std::vector<double> right_of(const std::vector<int32_t> &frames);
// A channel of interleaved 16-bit samples, full scale 1.
std::vector<double> channel_of(const std::vector<int16_t> &pcm, int channels, int c);

// The lag (in frames, within +-max_lag) at which `got` best matches `ref`
// (got[i + lag] ~ ref[i]), and the normalised correlation there.
struct Match {
    int lag = 0;
    double corr = 0;
};
Match best_match(const std::vector<double> &ref, const std::vector<double> &got, int max_lag);
// Signal to noise ratio in dB of `got` against `ref`, over their common length.
double snr_db(const std::vector<double> &ref, const std::vector<double> &got);

}  // namespace lossy
