/*
 * Tests the resampler on its own: parsing of its parameter text, the choice of output rate, the
 * settings passed to soxr, and the converted sound. The calls follow a track's life: resample_init
 * stores settings that outlast tracks, resample_newstream opens a resampler if the rate must
 * change, resample_samples converts batches, and resample_drain or resample_flush closes it. Sound
 * is judged by fitting sines to the output, since the exact samples are up to the library. The
 * settings and the open resampler are global, so tests set their parameters first and tests that
 * leave a track unfinished flush it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "output/output_api.h"
#include "process/log_capture.h"
#include "process/process_api.h"
#include "process/resample.h"

namespace {

constexpr double DEFAULT_SCALE = 0.8912509381337456;  // 1 dB down

struct ParamCase {
    // Fields are separated by colons: option letters, flags in hex, attenuation in dB, precision,
    // passband end and stopband start in percent, and phase.
    const char *text;
    uint32_t recipe;
    uint32_t flags;
    // A linear factor taken from the dB field: 3 gives 10^(-3/20), about 0.708. A negative number
    // keeps the default.
    double scale;
    // Zero in this and the next two fields means that the text gave no value and the recipe's own
    // applies.
    double precision;
    double passband;
    double stopband;
    // Unset is -1 here because zero is a valid phase response in soxr.
    double phase;
    // Set by the letter X; the log calls it async.
    bool async;
    bool exception;
};

TEST(ResampleInit, ParameterTextTable) {
    // Empty fields keep their place, so ::::95:105 leaves four fields unset and fills the fifth
    // and sixth. When quality letters compete, h wins over v, and l wins over m and h.
    const ParamCase cases[] = {
        {nullptr, 0x04, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},
        {"", 0x04, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},
        {"vLs", 0x46, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},
        {"hIX", 0x14, 0, DEFAULT_SCALE, 0, 0, 0, -1, true, false},
        {"vq", 0x00, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},  // q is looked for last
        {"qv", 0x00, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},  // order of the text does not matter
        {"vh", 0x04, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},
        {"hml", 0x01, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},
        {"lME", 0x31, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, true},
        {"m:1f", 0x02, 0x1f, DEFAULT_SCALE, 0, 0, 0, -1, false, false},
        {"::3", 0x04, 0, 0.7079457843841379, 0, 0, 0, -1, false, false},
        {"::0", 0x04, 0, 1.0, 0, 0, 0, -1, false, false},
        {"::-3", 0x04, 0, DEFAULT_SCALE, 0, 0, 0, -1, false, false},  // gain is never added
        {"::::95:105", 0x04, 0, DEFAULT_SCALE, 0, 0.95, 1.05, -1, false, false},
        {":::28:::50", 0x04, 0, DEFAULT_SCALE, 28, 0, 0, 50, false, false},
        {"v:zz:abc:x28:inf:nan:", 0x06, 0, 1.0, 0, 0, 0, -1, false, false},  // non-numbers read as 0
        {"h:0x10:6.5:24.5:91.3:99.7:25", 0x04, 0x10, std::pow(10.0, -6.5 / 20), 24.5, 0.913, 0.997, 25, false, false},
    };
    // The rows run one after another without a reset, so each init also has to clear what the
    // previous row set. The row with only precision and phase expects the band limits of the row
    // before it to be zero again.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        ASSERT_TRUE(resample_init(c.text));
        const ResampleSettings *s = resample_settings();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->resampler, nullptr);
        EXPECT_EQ(s->q_recipe, c.recipe);
        EXPECT_EQ(s->q_flags, c.flags);
        EXPECT_NEAR(s->scale, c.scale, 1e-12);
        EXPECT_DOUBLE_EQ(s->q_precision, c.precision);
        EXPECT_DOUBLE_EQ(s->q_passband_end, c.passband);
        EXPECT_DOUBLE_EQ(s->q_stopband_begin, c.stopband);
        EXPECT_DOUBLE_EQ(s->q_phase_response, c.phase);
        EXPECT_EQ(s->max_rate, c.async);
        EXPECT_EQ(s->exception, c.exception);
    }
}

TEST(ResampleInit, LogLine) {
    std::string log = capture_log(LOG_INFO, [] { resample_init(""); });
    EXPECT_NE(log.find(" resample_init:"), std::string::npos) << log;
    EXPECT_NE(log.find("resampling sync recipe: 0x04, flags: 0x00, scale: 0.89, precision: 0.0, "
                       "passband_end: 0.00000, stopband_begin: 0.00000, phase_response: -1.0\n"),
              std::string::npos)
        << log;

    log = capture_log(LOG_INFO, [] { resample_init("hIX:1a:3:28:95:105:45"); });
    EXPECT_NE(log.find("resampling async recipe: 0x14, flags: 0x1a, scale: 0.71, precision: 28.0, "
                       "passband_end: 0.95000, stopband_begin: 1.05000, phase_response: 45.0\n"),
              std::string::npos)
        << log;

    // Below info the line is not written.
    log = capture_log(LOG_WARN, [] { resample_init(""); });
    EXPECT_EQ(log, "");
}

// A process record with its own buffers, as the processing stage sets it up.
struct Batch {
    std::vector<int32_t> in, out;
    // ps holds raw pointers into the two vectors. They must not be resized, and a Batch must not
    // be copied, because the copy would still point at the first one's samples.
    ProcessStatus ps;
    // Two samples per frame, so the vectors are twice as long as the frame counts.
    Batch(uint32_t in_frames, uint32_t out_frames) : in(2 * in_frames), out(2 * out_frames) {
        ps.inbuf = reinterpret_cast<uint8_t *>(in.data());
        ps.outbuf = reinterpret_cast<uint8_t *>(out.data());
        ps.max_in_frames = in_frames;
        ps.max_out_frames = out_frames;
    }
};

// Supported rates run from highest to lowest, and entries not listed are zero. The order matters
// for the choice tested below.
const uint32_t SIX_RATES[MAX_SUPPORTED_RATES] = {192000, 176400, 96000, 88200, 48000, 44100};
const uint32_t ONLY_48K[MAX_SUPPORTED_RATES] = {48000};
const uint32_t RATES_48K_44K[MAX_SUPPORTED_RATES] = {48000, 44100};
const uint32_t NO_RATES[MAX_SUPPORTED_RATES] = {};

struct RateCase {
    const char *params;
    const uint32_t *rates;
    uint32_t track;
    // A value equal to the track rate means that no resampler is opened.
    uint32_t expect;
};

TEST(ResampleNewstream, RateChoiceTable) {
    // By default the highest rate that is a multiple or divisor of the track's wins: 44100 skips
    // 192000 and takes 176400. X takes the highest rate outright. E takes the lowest multiple, the
    // track's own rate included, so 32000 becomes 96000, and it is honoured before X.
    const RateCase cases[] = {
        {"", SIX_RATES, 44100, 176400},
        {"", SIX_RATES, 48000, 192000},
        {"", SIX_RATES, 22050, 176400},
        {"", SIX_RATES, 32000, 192000},
        {"", SIX_RATES, 11025, 176400},
        {"", SIX_RATES, 37800, 192000},  // neither multiple nor divisor anywhere: the highest
        {"X", SIX_RATES, 44100, 192000},
        {"X", SIX_RATES, 48000, 192000},
        {"X", SIX_RATES, 22050, 192000},
        {"X", SIX_RATES, 32000, 192000},
        {"X", SIX_RATES, 192000, 192000},
        {"E", SIX_RATES, 44100, 44100},
        {"E", SIX_RATES, 48000, 48000},
        {"E", SIX_RATES, 22050, 44100},
        {"E", SIX_RATES, 32000, 96000},
        {"E", SIX_RATES, 37800, 192000},  // no multiple: falls back to the sync walk
        {"EX", SIX_RATES, 32000, 96000},
        {"EX", SIX_RATES, 37800, 192000},
        {"EX", SIX_RATES, 88200, 88200},
        {"", ONLY_48K, 44100, 48000},
        {"X", ONLY_48K, 44100, 48000},
        {"E", ONLY_48K, 44100, 48000},
        {"", RATES_48K_44K, 96000, 48000},
        {"", RATES_48K_44K, 88200, 44100},
        {"E", RATES_48K_44K, 44100, 44100},
        {"X", RATES_48K_44K, 44100, 48000},
        // Nothing sensible to convert to or from: left alone.
        {"", NO_RATES, 44100, 44100},
        {"X", SIX_RATES, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("params '") + c.params + "' track " + std::to_string(c.track));
        ASSERT_TRUE(resample_init(c.params));
        // No audio is converted here, so tiny buffers are enough.
        Batch b(16, 64);
        std::string log = capture_log(LOG_INFO, [&] {
            bool active = resample_newstream(b.ps, c.track, c.rates);
            EXPECT_EQ(active, c.expect != c.track);
            EXPECT_EQ(resample_settings()->resampler != nullptr, active);
        });
        EXPECT_EQ(b.ps.in_sample_rate, c.track);
        EXPECT_EQ(b.ps.out_sample_rate, c.expect);
        if (c.expect == c.track) {
            EXPECT_NE(log.find("disable resampling - rates match"), std::string::npos) << log;
        } else {
            std::string line = "resampling from " + std::to_string(c.track) + " -> " + std::to_string(c.expect);
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
        // Closes the resampler that an active row leaves open, so the next row starts without one.
        resample_flush();
    }
}

TEST(ResampleNewstream, QualityOverridesReachTheLibrary) {
    // The debug line shows the quality and io settings handed to soxr_create.
    resample_init("v::0:28:95:105:25");
    Batch b(16, 64);
    std::string log = capture_log(LOG_DEBUG, [&] { EXPECT_TRUE(resample_newstream(b.ps, 44100, ONLY_48K)); });
    // The expected text stops at 0x because the flags are the library's own combination and are
    // not pinned here.
    EXPECT_NE(log.find("resampling with soxr_quality_spec_t[precision: 28.0, passband_end: 0.950000, "
                       "stopband_begin: 1.050000, phase_response: 25.0, flags: 0x"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("soxr_io_spec_t[scale: 1.00]"), std::string::npos) << log;

    // Without overrides the recipe's own values stay (not the zero/-1 markers).
    resample_init("");
    // The resampler of the first part is still open; starting another track replaces it.
    log = capture_log(LOG_DEBUG, [&] { EXPECT_TRUE(resample_newstream(b.ps, 44100, ONLY_48K)); });
    EXPECT_EQ(log.find("precision: 0.0,"), std::string::npos) << log;
    EXPECT_EQ(log.find("phase_response: -1.0"), std::string::npos) << log;
    EXPECT_NE(log.find("soxr_io_spec_t[scale: 0.89]"), std::string::npos) << log;
    resample_flush();
}

TEST(ResampleNewstream, NextTrackReplacesTheResampler) {
    resample_init("");
    Batch b(16, 64);
    ASSERT_TRUE(resample_newstream(b.ps, 44100, ONLY_48K));
    soxr_t first = resample_settings()->resampler;
    ASSERT_NE(first, nullptr);
    // A matching rate leaves none behind.
    EXPECT_FALSE(resample_newstream(b.ps, 48000, ONLY_48K));
    // A direct track must close the previous track's resampler, or old state would remain for a
    // track that does not use it.
    EXPECT_EQ(resample_settings()->resampler, nullptr);
    resample_flush();
}

// Runs a whole track through the resampler in uneven batches.
struct TrackResult {
    std::vector<int32_t> out;
    uint32_t total_in = 0, total_out = 0;
    // Counts the drain calls that did not report the end; the final one is not included.
    int drain_calls = 0;
    std::string log;
};

// Plays the input the way the decode thread would: start, batches, drain, collecting the output
// and the log. The totals are copied after the drain so that they include the tail.
TrackResult convert(const std::vector<int32_t> &input, uint32_t in_rate, uint32_t out_rate, const char *params,
                    LogLevel level = LOG_WARN) {
    TrackResult r;
    if (params) resample_init(params);  // nullptr: keep the settings as they are
    const uint32_t max_in = 4096;
    // Ten percent of margin plus one frame lets a full batch be converted in one call. For 44100
    // to 96000 this is 9809 frames.
    const uint32_t max_out = static_cast<uint32_t>(max_in * 1.1 * out_rate / in_rate) + 1;
    Batch b(max_in, max_out);
    const uint32_t rates[MAX_SUPPORTED_RATES] = {out_rate};
    r.log = capture_log(level, [&] {
        // Leaves only the lambda, so a track that needs no conversion returns an empty result.
        if (!resample_newstream(b.ps, in_rate, rates)) return;
        const size_t frames = input.size() / 2;
        // Uneven sizes, down to 37 frames, show that the result does not depend on how the input
        // is cut.
        const uint32_t steps[] = {4096, 1000, 37, 4096, 2500};
        size_t pos = 0;
        for (int i = 0; pos < frames && i < 100000; i++) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(steps[i % 5], frames - pos));
            std::memcpy(b.in.data(), input.data() + 2 * pos, n * 8);
            b.ps.in_frames = n;
            resample_samples(b.ps);
            EXPECT_EQ(b.ps.in_frames, 0u);
            r.out.insert(r.out.end(), b.out.begin(), b.out.begin() + 2 * b.ps.out_frames);
            pos += n;
        }
        for (; r.drain_calls < 1000; r.drain_calls++) {
            bool done = resample_drain(b.ps);
            // The output is collected before looking at done, so frames delivered by the last call
            // are not lost.
            r.out.insert(r.out.end(), b.out.begin(), b.out.begin() + 2 * b.ps.out_frames);
            if (done) break;
        }
    });
    r.total_in = b.ps.total_in;
    r.total_out = b.ps.total_out;
    return r;
}

// Different tones left and right make swapped or mixed channels visible. An amp of at most 1 keeps
// the samples within 32 bits.
std::vector<int32_t> stereo_tones(size_t frames, double rate, double f_left, double f_right, double amp) {
    std::vector<int32_t> v(2 * frames);
    for (size_t i = 0; i < frames; i++) {
        v[2 * i] = static_cast<int32_t>(std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * f_left * i / rate)));
        v[2 * i + 1] = static_cast<int32_t>(std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * f_right * i / rate)));
    }
    return v;
}

// Least-squares fit of one tone on one channel away from the edges: its
// amplitude (full scale 1) and the RMS of what is left, relative to it.
struct ToneFit {
    // The residual is relative to the amplitude, so it means something only if the tone is
    // present. For a tone that should be absent the tests look at the amplitude alone.
    double amplitude, residual;
};
ToneFit fit_tone(const std::vector<int32_t> &v, int channel, double rate, double freq, size_t skip) {
    size_t frames = v.size() / 2;
    // The filter's start and end are left out on both sides. The signal must be longer than 2 *
    // skip frames, as the unsigned subtraction would wrap otherwise.
    size_t n = frames - 2 * skip;
    double a = 0, b = 0;
    for (size_t i = skip; i < frames - skip; i++) {
        double x = v[2 * i + channel] / 2147483648.0;
        // Multiplying by a sine and a cosine of the wanted frequency and averaging picks out that
        // tone; other frequencies cancel over many cycles.
        a += x * std::sin(2 * M_PI * freq * i / rate);
        b += x * std::cos(2 * M_PI * freq * i / rate);
    }
    // The mean of a squared sine is one half, hence the factor of two to get the amplitude back.
    a *= 2.0 / n;
    b *= 2.0 / n;
    double err = 0;
    // A second pass subtracts the fitted tone, so noise, distortion and any other tone remain in
    // err.
    for (size_t i = skip; i < frames - skip; i++) {
        double x = v[2 * i + channel] / 2147483648.0;
        double fit = a * std::sin(2 * M_PI * freq * i / rate) + b * std::cos(2 * M_PI * freq * i / rate);
        err += (x - fit) * (x - fit);
    }
    // Combining both parts makes the amplitude independent of phase, so a delay in the filter does
    // not matter.
    double amp = std::sqrt(a * a + b * b);
    return {amp, std::sqrt(err / n) / amp};
}

struct ConvertCase {
    uint32_t in_rate, out_rate;
    const char *params;
};

TEST(ResampleConvert, SineKeepsFrequencyLevelAndLength) {
    // Covers upward and downward conversion, a whole multiple, and the highest and lowest quality
    // letters.
    const ConvertCase cases[] = {
        {44100, 96000, ""},
        {48000, 44100, ""},
        {44100, 48000, "v"},
        {44100, 88200, "qs"},
    };
    const size_t frames = 44100;  // about a second
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate) + " '" + c.params + "'");
        auto input = stereo_tones(frames, c.in_rate, 1000, 1500, 0.5);
        TrackResult r = convert(input, c.in_rate, c.out_rate, c.params);
        const double ratio = static_cast<double>(c.out_rate) / c.in_rate;
        EXPECT_EQ(r.total_in, frames);
        EXPECT_EQ(r.total_out, r.out.size() / 2);
        // One second at 44100 should give about 96000 frames at 96000. Rounding at the ends may
        // shift the count by up to two.
        EXPECT_NEAR(static_cast<double>(r.total_out), frames * ratio, 2.0);
        EXPECT_GE(r.drain_calls, 1);  // the drain delivered the tail, then reported the end
        EXPECT_EQ(resample_settings()->resampler, nullptr);

        // The quick recipe filters less precisely, so it may leave ten times the residual.
        const double tolerance = c.params[0] == 'q' ? 1e-2 : 1e-3;
        ToneFit left = fit_tone(r.out, 0, c.out_rate, 1000, 2000);
        ToneFit right = fit_tone(r.out, 1, c.out_rate, 1500, 2000);
        // Half scale times the default factor is about 0.446, checked to within half a percent.
        EXPECT_NEAR(left.amplitude, 0.5 * DEFAULT_SCALE, 0.5 * DEFAULT_SCALE * 0.005);
        EXPECT_NEAR(right.amplitude, 0.5 * DEFAULT_SCALE, 0.5 * DEFAULT_SCALE * 0.005);
        EXPECT_LT(left.residual, tolerance);
        EXPECT_LT(right.residual, tolerance);
        // Channels are not swapped or mixed: the other tone is nowhere in each.
        EXPECT_LT(fit_tone(r.out, 0, c.out_rate, 1500, 2000).amplitude, 1e-3);
        EXPECT_LT(fit_tone(r.out, 1, c.out_rate, 1000, 2000).amplitude, 1e-3);
    }
}

TEST(ResampleConvert, ClipsAreCountedAndSaturate) {
    // A full-scale square wave rings above full scale once band-limited.
    const size_t frames = 20000;
    std::vector<int32_t> square(2 * frames);
    // The sign flips every 50 frames, giving a 441 Hz square wave that starts at the positive
    // extreme, the same on both channels.
    for (size_t i = 0; i < frames; i++) square[2 * i] = square[2 * i + 1] = (i / 50) % 2 ? INT32_MIN : INT32_MAX;

    // An attenuation of 0 dB removes the default headroom, so the overshoot at the edges has to
    // clip. The debug level lets the completion line into the log.
    TrackResult loud = convert(square, 44100, 48000, "::0", LOG_DEBUG);
    // The count stays in the settings after the drain has closed the resampler, so it can still be
    // read here.
    uint32_t clips = resample_settings()->old_clips;
    EXPECT_GT(clips, 0u);
    EXPECT_NE(loud.log.find("resample track complete - total track clips: " + std::to_string(clips)), std::string::npos)
        << loud.log.substr(0, 2000);
    // Clipped, not wrapped: the extremes are reached, and no sample between
    // two loud neighbours of one sign has the other sign.
    int32_t hi = INT32_MIN, lo = INT32_MAX;
    for (int32_t s : loud.out) {
        hi = std::max(hi, s);
        lo = std::min(lo, s);
    }
    EXPECT_EQ(hi, INT32_MAX);
    EXPECT_EQ(lo, INT32_MIN);
    size_t wrapped = 0, loud_runs = 0;
    const int32_t half = INT32_MAX / 2;
    for (size_t i = 2; i + 2 < loud.out.size(); i++) {
        // Stepping by two compares samples of the same channel.
        int32_t prev = loud.out[i - 2], cur = loud.out[i], next = loud.out[i + 2];
        // Where the wave changes sign, the neighbours lie on opposite sides and the position is
        // not judged. Between two loud positive samples, a value at or below zero could only come
        // from integer wraparound.
        if (prev > half && next > half) {
            loud_runs++;
            if (cur <= 0) wrapped++;
        } else if (prev < -half && next < -half) {
            loud_runs++;
            if (cur >= 0) wrapped++;
        }
    }
    // More than half of the samples must have been judged, or finding no wrapped ones would prove
    // little.
    EXPECT_GT(loud_runs, loud.out.size() / 2);
    EXPECT_EQ(wrapped, 0u);

    // The default 1 dB of headroom keeps a half-scale tone clean.
    convert(stereo_tones(frames, 44100, 1000, 1000, 0.5), 44100, 48000, "", LOG_DEBUG);
    // The previous track did clip, so this also shows that the count starts again for a new one.
    EXPECT_EQ(resample_settings()->old_clips, 0u);
}

TEST(ResampleConvert, PartialConversionKeepsTheRest) {
    resample_init("");
    Batch b(4096, 100);  // far too little output room for the batch
    ASSERT_TRUE(resample_newstream(b.ps, 44100, ONLY_48K));
    // Each sample holds its own index, so frame k contains 2k and 2k + 1 and any shift can be read
    // off the values.
    for (uint32_t i = 0; i < 2 * 4096; i++) b.in[i] = static_cast<int32_t>(i);
    b.ps.in_frames = 4096;
    std::string log = capture_log(LOG_ERROR, [&] { resample_samples(b.ps); });
    uint32_t taken = b.ps.total_in;
    ASSERT_LT(taken, 4096u) << "the library took everything; nothing to check";
    EXPECT_NE(log.find("should not get here - partial sox process: " + std::to_string(taken) + " of 4096"),
              std::string::npos)
        << log;
    // What was not taken stays counted as input, so the caller can offer it again.
    EXPECT_EQ(b.ps.in_frames, 4096u - taken);
    // The first frame not taken is now at the start.
    EXPECT_EQ(b.in[0], static_cast<int32_t>(2 * taken));
    EXPECT_EQ(b.in[1], static_cast<int32_t>(2 * taken + 1));
    // The end of the moved block is checked too. If 100 frames were taken, 3996 remain and the
    // last, at position 3995, must hold 8191 in its second sample.
    EXPECT_EQ(b.in[2 * (4095 - taken) + 1], 2 * 4095 + 1);
    resample_flush();
}

TEST(ResampleFlush, DiscardsStateAndNextTrackStartsClean) {
    auto input = stereo_tones(8000, 44100, 1000, 700, 0.5);
    // The baseline is a complete run, made before anything is interrupted.
    TrackResult fresh = convert(input, 44100, 48000, "");

    // Stop half-way through another track.
    resample_init("");
    Batch b(4096, 5000);
    ASSERT_TRUE(resample_newstream(b.ps, 44100, ONLY_48K));
    // A louder tone of another frequency, so that anything left of it in the next track would
    // change the output.
    auto other = stereo_tones(4096, 44100, 3000, 3000, 0.9);
    std::memcpy(b.in.data(), other.data(), 4096 * 8);
    b.ps.in_frames = 4096;
    resample_samples(b.ps);
    resample_flush();
    EXPECT_EQ(resample_settings()->resampler, nullptr);
    // Nothing is left to drain.
    EXPECT_TRUE(resample_drain(b.ps));
    // A drain without a resampler reports the end at once and must set the frame count to zero,
    // since callers append that many frames.
    EXPECT_EQ(b.ps.out_frames, 0u);

    // The same input after the flush, same settings, gives exactly what a
    // fresh run gives.
    TrackResult again = convert(input, 44100, 48000, nullptr);
    EXPECT_EQ(again.out, fresh.out);
    resample_flush();  // idempotent
    EXPECT_EQ(resample_settings()->resampler, nullptr);
}

}  // namespace
