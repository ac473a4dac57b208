/*
 * Turns a parameter text into soxr settings once, then decides for each track whether its rate
 * needs changing and runs one soxr resampler for it. resample_init has to succeed first; without
 * settings the other calls do no conversion. resample_newstream replaces the previous resampler,
 * resample_samples converts batches, and resample_drain is repeated until it returns true, which
 * on a normal end also deletes the resampler. The settings and the current resampler are shared
 * file-wide without a lock here, so calls must not overlap. Frame counts travel in the caller's
 * ProcessStatus.
 */
#include "process/resample.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/log.h"
#include "core/util.h"
#include "output/output_api.h"
#include "process/process_api.h"

static LogLevel &loglevel = loglevel_decode;

static std::unique_ptr<ResampleSettings> settings;

const ResampleSettings *resample_settings() { return settings.get(); }

// A field that does not start with a number reads as 0 (no "inf"/"nan").
static double lenient_number(const char *field) {
    const char *p = field;
    if (*p == '+' || *p == '-') p++;
    // The sign is skipped for this test but left for strtod: "-3" gives -3 and ".5" gives 0.5,
    // while "-inf" gives 0.
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return 0;
    return std::strtod(field, nullptr);
}

static void delete_resampler() {
    // Can be called before resample_init and repeatedly, since the pointer is cleared after the
    // delete.
    if (settings && settings->resampler) {
        soxr_delete(settings->resampler);
        settings->resampler = nullptr;
    }
}

bool resample_init(const char *params) {
    // ResampleSettings does not free its resampler when destroyed, so this has to come before the
    // settings are replaced.
    delete_resampler();
    settings.reset(new (std::nothrow) ResampleSettings);
    if (!settings) {
        LOGW("resampling disabled");
        return false;
    }
    ResampleSettings &s = *settings;

    // Positions in the text. With "vLs::3" RECIPE is "vLs", FLAGS stays nullptr and keeps its
    // default, and ATTEN is "3".
    enum { RECIPE, FLAGS, ATTEN, PRECISION, PASSBAND, STOPBAND, PHASE, FIELDS };
    const char *field[FIELDS] = {};
    std::string text = params ? params : "";
    if (!text.empty()) {
        // next_token keeps empty fields as nullptr, so positions stay fixed.
        field[0] = next_token(text.data(), ':');
        for (int i = 1; i < FIELDS; i++) field[i] = next_token(nullptr, ':');
    }

    s.q_recipe = SOXR_HQ;
    s.q_flags = 0;
    s.q_precision = 0;
    s.q_phase_response = -1;
    s.q_passband_end = 0;
    s.q_stopband_begin = 0;
    // 1 dB down, a factor of about 0.891. Filtering can push peaks above those of the input, and
    // this leaves them some room before they clip.
    s.scale = std::pow(10.0, -1.0 / 20);

    if (const char *r = field[RECIPE]) {
        // Tested in this order: the last quality letter found wins.
        static const struct {
            char letter;
            uint32_t quality;
        } qualities[] = {{'v', SOXR_VHQ}, {'h', SOXR_HQ}, {'m', SOXR_MQ}, {'l', SOXR_LQ}, {'q', SOXR_QQ}};
        // "vh" therefore selects SOXR_HQ, as 'h' is tested after 'v'. Case matters: 'l' and 'm'
        // are qualities, while 'L' and 'M' below choose the phase.
        for (const auto &q : qualities)
            if (std::strchr(r, q.letter)) s.q_recipe = q.quality;
        if (std::strchr(r, 'L')) s.q_recipe |= SOXR_LINEAR_PHASE;
        if (std::strchr(r, 'I')) s.q_recipe |= SOXR_INTERMEDIATE_PHASE;
        if (std::strchr(r, 'M')) s.q_recipe |= SOXR_MINIMUM_PHASE;
        if (std::strchr(r, 's')) s.q_recipe |= SOXR_STEEP_FILTER;
        if (std::strchr(r, 'X')) s.max_rate = true;
        if (std::strchr(r, 'E')) s.exception = true;
    }
    // Read as hexadecimal with or without a leading 0x, so "10" means 16.
    if (field[FLAGS]) s.q_flags = static_cast<uint32_t>(std::strtoul(field[FLAGS], nullptr, 16));
    if (field[ATTEN]) {
        // Decibels to a factor: "6" gives 10^(-0.3), about 0.50. A negative attenuation would
        // amplify, gives a factor above 1 and is ignored in favour of the default. Text that is
        // not a number reads as 0 and gives a factor of 1.
        double scale = std::pow(10.0, -lenient_number(field[ATTEN]) / 20);
        if (scale > 0 && scale <= 1) s.scale = scale;
    }
    if (field[PRECISION]) s.q_precision = lenient_number(field[PRECISION]);
    // Given in percent and stored as a fraction: "91.3" becomes 0.913.
    if (field[PASSBAND]) s.q_passband_end = lenient_number(field[PASSBAND]) / 100;
    if (field[STOPBAND]) s.q_stopband_begin = lenient_number(field[STOPBAND]) / 100;
    if (field[PHASE]) s.q_phase_response = lenient_number(field[PHASE]);

    LOGI(
        "resampling %s recipe: 0x%02x, flags: 0x%02x, scale: %03.2f, precision: %03.1f, passband_end: %03.5f, "
        "stopband_begin: %03.5f, phase_response: %03.1f",
        s.max_rate ? "async" : "sync", s.q_recipe, s.q_flags, s.scale, s.q_precision, s.q_passband_end,
        s.q_stopband_begin, s.q_phase_response);
    return true;
}

static uint32_t choose_rate(uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES], bool exception,
                            bool max_rate) {
    // The rules are tried in order: exception, max_rate, whole ratios, then the highest rate. The
    // list ends at the first 0 or at MAX_SUPPORTED_RATES.
    int count = 0;
    while (count < MAX_SUPPORTED_RATES && supported_rates[count]) count++;
    // No rates to choose from, or a track without a rate: leave it alone.
    if (count == 0 || rate == 0) return rate;

    if (exception) {
        for (int i = 0; i < count; i++)
            if (supported_rates[i] == rate) return rate;
        // The list runs from high to low, so going backwards finds the smallest whole multiple:
        // 44100 with 176400 and 88200 on offer gives 88200.
        for (int i = count - 1; i >= 0; i--)
            if (supported_rates[i] > rate && supported_rates[i] % rate == 0) return supported_rates[i];
    }
    if (max_rate) return supported_rates[0];
    // The highest rate in a whole ratio, up or down: with 96000, 88200 and 44100 on offer, a 44100
    // track goes to 88200 and a 192000 track to 96000. The track's own rate also matches, but only
    // if no higher rate fits first.
    for (int i = 0; i < count; i++)
        if (supported_rates[i] % rate == 0 || rate % supported_rates[i] == 0) return supported_rates[i];
    return supported_rates[0];
}

bool resample_newstream(ProcessStatus &process, uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES]) {
    if (!settings) return false;
    ResampleSettings &s = *settings;
    uint32_t out_rate = choose_rate(rate, supported_rates, s.exception, s.max_rate);
    process.in_sample_rate = rate;
    process.out_sample_rate = out_rate;

    // Done even if this track needs no conversion, so that no frames of the previous track remain
    // to be drained.
    delete_resampler();

    if (out_rate == rate) {
        LOGI("disable resampling - rates match");
        return false;
    }
    LOGI("resampling from %u -> %u", rate, out_rate);

    // Both buffers hold interleaved 32-bit samples, with the two channels given to soxr_create
    // below.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
    io.scale = s.scale;
    soxr_quality_spec_t q = soxr_quality_spec(s.q_recipe, s.q_flags);
    // Overrides replace the recipe's values only where one was set. The phase is compared with -1
    // because 0 is a valid phase response.
    if (s.q_precision > 0) q.precision = s.q_precision;
    if (s.q_passband_end > 0) q.passband_end = s.q_passband_end;
    if (s.q_stopband_begin > 0) q.stopband_begin = s.q_stopband_begin;
    if (s.q_phase_response > -1) q.phase_response = s.q_phase_response;

    LOGD(
        "resampling with soxr_quality_spec_t[precision: %03.1f, passband_end: %03.6f, stopband_begin: %03.6f, "
        "phase_response: %03.1f, flags: 0x%02x], soxr_io_spec_t[scale: %03.2f]",
        q.precision, q.passband_end, q.stopband_begin, q.phase_response, static_cast<unsigned>(q.flags), io.scale);

    soxr_error_t err = nullptr;
    soxr_t r = soxr_create(rate, out_rate, 2, &err, &io, &q, nullptr);
    if (err || !r) {
        LOGI("soxr_create error: %s", err ? err : "no resampler");
        if (r) soxr_delete(r);
        // process_newstream then plays the track directly at its own rate.
        return false;
    }
    s.resampler = r;
    // A new resampler counts its clips from 0, so the reported count has to start there too.
    s.old_clips = 0;
    return true;
}

// Logs clips counted since the last report.
static void note_clips(bool draining) {
    // The library keeps a running total: with 5 reported and 8 counted now, 3 are logged. The
    // caller has checked that a resampler exists.
    size_t *count = soxr_num_clips(settings->resampler);
    uint32_t clips = count ? static_cast<uint32_t>(*count) : 0;
    if (clips == settings->old_clips) return;
    if (draining)
        LOGD("resampling clips: %u", clips - settings->old_clips);
    else
        LOGSD("resampling clips: %u", clips - settings->old_clips);
    settings->old_clips = clips;
}

void resample_samples(ProcessStatus &process) {
    if (!settings || !settings->resampler) {
        process.out_frames = 0;
        // Dropping the input lets the loop in process_samples end.
        process.in_frames = 0;
        return;
    }
    size_t consumed = 0, produced = 0;
    soxr_error_t err = soxr_process(settings->resampler, process.inbuf, process.in_frames, &consumed, process.outbuf,
                                    process.max_out_frames, &produced);
    if (err) {
        LOGI("soxr_process error: %s", err);
        // Nothing valid came out; don't hand on the previous batch again.
        process.out_frames = 0;
        process.in_frames = 0;
        return;
    }
    uint32_t done_in = static_cast<uint32_t>(consumed);
    uint32_t done_out = static_cast<uint32_t>(produced);
    // With 1000 frames offered and 900 taken, the last 100 move to the front and in_frames becomes
    // 100. The two areas may overlap, hence memmove.
    if (done_in < process.in_frames) {
        LOGE("should not get here - partial sox process: %u of %u processed %u of %u out", done_in, process.in_frames,
             done_out, process.max_out_frames);
        // Keep what the library did not take for the next call.
        std::memmove(process.inbuf, process.inbuf + static_cast<size_t>(done_in) * FRAME_BYTES,
                     static_cast<size_t>(process.in_frames - done_in) * FRAME_BYTES);
        process.in_frames -= done_in;
    } else {
        process.in_frames = 0;
    }
    process.out_frames = done_out;
    process.total_in += done_in;
    process.total_out += done_out;
    note_clips(false);
}

bool resample_drain(ProcessStatus &process) {
    // Cleared first, so the early returns do not leave the previous batch to be written again.
    process.out_frames = 0;
    if (!settings || !settings->resampler) return true;
    size_t produced = 0;
    // A null input tells soxr that no more frames follow, and it hands out what its filters still
    // hold.
    soxr_error_t err =
        soxr_process(settings->resampler, nullptr, 0, nullptr, process.outbuf, process.max_out_frames, &produced);
    if (err) {
        LOGI("soxr_process error: %s", err);
        return true;
    }
    process.out_frames = static_cast<uint32_t>(produced);
    process.total_out += process.out_frames;
    note_clips(true);
    // There may be more than one bufferful, so only a call that produces nothing ends the drain.
    if (produced) return false;
    LOGI("resample track complete - total track clips: %u", settings->old_clips);
    delete_resampler();
    return true;
}

// The settings stay, so the next track can create its resampler from them.
void resample_flush() { delete_resampler(); }
