// PortAudio device backend: finds the device, probes its rates and feeds a
// callback stream from the output engine. A stream is never reconfigured in
// place: the callback ends it (rate change, output off, device failure) and
// the device thread opens another; a device that cannot be opened is probed
// by that thread every 5 s until it can.
#include "output/output_pa.h"
#include "output/sound_libs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/log.h"
#include "core/log_queue.h"
#include "core/platform.h"
#include "core/util.h"
#include "output/output_api.h"
#ifdef __linux__
#include <pa_linux_alsa.h>
#endif

#ifdef _WIN32
#include <pa_win_wasapi.h>
#define QUORVEL_WASAPI 1
#endif

// The backend's own level: quiet until pa_open sets it, so -l lists
// devices without warnings.
static LogLevel level_pa = LOG_ERROR;
static LogLevel &loglevel = level_pa;

PaBackend pa_backend;

static constexpr uint32_t CANDIDATE_RATES[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200, 48000,
                                               44100,  32000,  24000,  22050,  16000,  12000,  11025, 8000};

// The device thread owns the stream: it alone opens, starts, aborts and
// closes it, always without outputbuf.lock (each of those calls may wait for
// the audio thread, which takes the lock in its callbacks). Others only
// change what the stream should be and wake it. It lives from pa_open until
// pa_close, waiting on device_wake with no time-out while there is nothing
// to do.
static Thread device_thread;
static std::condition_variable device_wake;
static bool device_quit = false;
// Pa_StartStream runs outside the lock; nothing restarts the stream meanwhile.
static bool starting = false;
static constexpr uint32_t PROBE_INTERVAL_MS = 5000;
// After a failed open the library is started afresh before the next one, so
// that it sees a device that has come back; the first at once, then every 5 s.
static bool probe_due = false;
static uint32_t next_probe_ms = 0;
static bool was_off = false;  // the last stream was closed because the output went off

static bool device_thread_start();
static void restart_if_only_silence(PaBackend &b);

// Without -a: a long buffer in few periods costs a few callbacks a second, and
// each callback's wake-up costs more than the audio it moves. Starts, flushes
// and pauses restart the stream, primed with the audio, so it does not delay
// them; a volume change reaches the DAC that much later. On ALSA two periods
// of 250 ms wake the callback 4 times a second (4 periods of 50 ms: 20 times,
// at twice the CPU); the other hosts keep 200 ms, as their cost has not
// been measured.
#ifdef __linux__
static constexpr double DEFAULT_LATENCY_MS = 500;
static constexpr int DEFAULT_ALSA_PERIODS = 2;
static constexpr int ALSA_PERIODS = 4;  // with -a: the margin a tuned latency was chosen with
#else
static constexpr double DEFAULT_LATENCY_MS = 200;
#endif

// Room for what the device can hold, with margin; without it a pause drops
// what the device held for good.
static void size_history(PaBackend &b, double latency_s) {
    uint32_t frames = static_cast<uint32_t>(latency_s * 2 * b.stream_rate) + 8192;
    b.replay_left = 0;
    b.history_pos = 0;
    if (frames == b.history_frames && b.history) return;
    b.history.reset(new (std::nothrow) uint8_t[static_cast<size_t>(frames) * FRAME_BYTES]());
    b.replay.reset(new (std::nothrow) uint8_t[static_cast<size_t>(frames) * FRAME_BYTES]);
    b.history_frames = b.history && b.replay ? frames : 0;
}

// Audio thread: what this callback handed to the device.
static void remember(PaBackend &b, const uint8_t *frames, uint32_t count) {
    if (!b.history_frames) return;
    while (count > 0) {
        uint32_t n = std::min(count, b.history_frames - b.history_pos);
        std::memcpy(b.history.get() + static_cast<size_t>(b.history_pos) * FRAME_BYTES, frames,
                    static_cast<size_t>(n) * FRAME_BYTES);
        b.history_pos = (b.history_pos + n) % b.history_frames;
        frames += static_cast<size_t>(n) * FRAME_BYTES;
        count -= n;
    }
}

// Audio thread: hands up to `count` kept frames at the callback's position.
static uint32_t hand_replay(PaBackend &b, uint32_t count) {
    uint32_t n = std::min({count, b.replay_left, b.history_frames - b.replay_pos});
    std::memcpy(b.device_buffer_pos, b.replay.get() + static_cast<size_t>(b.replay_pos) * FRAME_BYTES,
                static_cast<size_t>(n) * FRAME_BYTES);
    b.device_buffer_pos += static_cast<size_t>(n) * FRAME_BYTES;
    b.replay_pos = (b.replay_pos + n) % b.history_frames;
    b.replay_left -= n;
    output_handed(n);
    return n;
}

static double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Frames handed to the stream that the DAC has not played at `now`
// (steady_seconds), counted from the last callback's timing. Lock held.
uint64_t unplayed_at(const PaBackend &b, double now) {
    // Negative while the DAC has not reached the last callback's first frame.
    double played_d = static_cast<double>(b.last_handed_before) + (now - b.last_dac_time) * b.stream_rate;
    uint64_t played = played_d > 0 ? static_cast<uint64_t>(played_d) : 0;
    return b.handed > played ? b.handed - played : 0;
}

// After the stream was aborted at `now` (steady_seconds): keeps the audio it
// handed that the DAC had not played. Lock held.
static void keep_unplayed(PaBackend &b, double now) {
    if (!b.history_frames || b.last_dac_time <= 0) return;
    uint64_t queued = unplayed_at(b, now);
    // The newest frames are the silence handed while the drop waited.
    uint64_t audio = queued > b.handed_since_drop ? queued - b.handed_since_drop : 0;
    uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(audio, b.history_frames - b.handed_since_drop % b.history_frames));
    uint32_t back = static_cast<uint32_t>((b.handed_since_drop + n) % b.history_frames);
    uint32_t from = (b.history_pos + b.history_frames - back) % b.history_frames;
    for (uint32_t i = 0; i < n;) {
        uint32_t at = (from + i) % b.history_frames;
        uint32_t step = std::min(n - i, b.history_frames - at);
        std::memcpy(b.replay.get() + static_cast<size_t>(i) * FRAME_BYTES,
                    b.history.get() + static_cast<size_t>(at) * FRAME_BYTES, static_cast<size_t>(step) * FRAME_BYTES);
        i += step;
    }
    b.replay_pos = 0;
    b.replay_left = n;
    OutputStatus &o = output_status;
    o.frames_played = o.frames_played > n ? o.frames_played - n : 0;
    LOGD("kept %u frames the device had not played", n);
}

// The counters of a stream about to be started.
static void reset_run(PaBackend &b) {
    b.handed = 0;
    b.drain_to = 0;
    b.idle_run = 0;
    b.quiet_run = 0;
    b.idle_stopped = false;
    b.last_dac_time = 0;
}

// Lock held: the device is to play audio now, buffered or kept from a pause.
static bool audio_due(const PaBackend &b) {
    return output_audio_due() || (b.replay_left && output_status.phase == OUTPUT_PLAYING);
}

static const char *api_name(const PaDeviceInfo *info) {
    const PaHostApiInfo *api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
    return api && api->name ? api->name : "?";
}

static const char *device_label(const PaDeviceInfo *info) { return info && info->name ? info->name : "?"; }

#ifdef QUORVEL_WASAPI
static PaWasapiStreamInfo wasapi_info;
#endif

// Stream parameters for every open and probe of `device`, at `rate` (0: any).
static void stream_parameters(int device, PaStreamParameters &p, uint32_t rate) {
    const OutputStatus &o = output_status;
    const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
    std::memset(&p, 0, sizeof p);
    p.device = device;
    p.channelCount = 2;
    p.sampleFormat = paInt32;
    if (o.latency_ms) {
        p.suggestedLatency = static_cast<double>(o.latency_ms) / 1000.0;
    } else {
        // An index past the device list has no record; the open then reports the bad device.
        double device_default = info ? info->defaultHighOutputLatency : 0.0;
        p.suggestedLatency = std::max(device_default, DEFAULT_LATENCY_MS / 1000.0);
#ifdef __linux__
        // A track starts once the device's buffer (the latency and a period)
        // is in outputbuf (min_start_frames): at a high rate the default
        // buffer would not fit in half of it, and a start would pad the track
        // with silence.
        if (rate) {
            double period_share = 1.0 / DEFAULT_ALSA_PERIODS;
            double frames = static_cast<double>(outputbuf.size) / FRAME_BYTES;
            double fits = frames / 2.0 / (1.0 + period_share) / rate;
            p.suggestedLatency = std::min(p.suggestedLatency, fits);
        }
#endif
    }
#ifdef __linux__
    // A setting of the library for the opens that follow, all made here.
    PaAlsa_SetNumPeriods(o.latency_ms ? ALSA_PERIODS : DEFAULT_ALSA_PERIODS);
#endif
    p.hostApiSpecificStreamInfo = nullptr;
#ifdef QUORVEL_WASAPI
    const PaHostApiInfo *api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
    if (api && api->type == paWASAPI && o.exclusive_option == 1) {
        LOGI("opening WASAPI device in exclusive mode");
        std::memset(&wasapi_info, 0, sizeof wasapi_info);
        wasapi_info.size = sizeof(PaWasapiStreamInfo);
        wasapi_info.hostApiType = paWASAPI;
        wasapi_info.version = 1;
        wasapi_info.flags = paWinWasapiExclusive;
        p.hostApiSpecificStreamInfo = &wasapi_info;
    }
#endif
}

static void pa_list() {
    sound_libs_prepare();
    PaError err = Pa_Initialize();
    if (err != paNoError) {
        LOGW("error initialising port audio: %s", Pa_GetErrorText(err));
        return;
    }
    std::printf("Output devices:\n");
    int count = Pa_GetDeviceCount();
    int listed = 0;
    for (int i = 0; i < count; i++) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        if (info && info->maxOutputChannels > 1) {
            std::printf("  %i - %s [%s]\n", i, info->name, api_name(info));
            listed++;
        }
    }
    if (!listed) std::printf("  none: no sound device found; -o - writes the audio to standard output\n");
    std::printf("\n");
    err = Pa_Terminate();
    if (err != paNoError) LOGW("error closing port audio: %s", Pa_GetErrorText(err));
}

int find_device(const char *name) {
    if (std::strncmp(name, "default", 7) == 0) return Pa_GetDefaultOutputDevice();
    size_t len = std::strlen(name);
    if ((len == 1 || len == 2) && name[0] >= '0' && name[0] <= '9') return std::atoi(name);
    int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; i++) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        char text[256];
        std::snprintf(text, sizeof text, "%s [%s]", device_label(info), api_name(info));
        if (std::strncmp(text, name, len) == 0) return i;
    }
    return -1;
}

static bool test_open(const char *name, uint32_t rates[MAX_SUPPORTED_RATES], bool user_rates) {
    int device = find_device(name);
    if (device == -1) {
        LOGI("device %s not found", name);
        return false;
    }
    PaStreamParameters params;
    stream_parameters(device, params, 0);

    int count = 0;
    while (count < MAX_SUPPORTED_RATES && rates[count]) count++;
    int recorded = 0;
    for (uint32_t rate : CANDIDATE_RATES) {
        PaStream *probe = nullptr;
        PaError err =
            Pa_OpenStream(&probe, nullptr, &params, rate, paFramesPerBufferUnspecified, paNoFlag, pa_callback, nullptr);
        if (err == paNoError) {
            Pa_CloseStream(probe);
            if (!user_rates && count < MAX_SUPPORTED_RATES) {
                rates[count++] = rate;
                recorded++;
            }
        } else if (err != paInvalidSampleRate && err != paInvalidDevice && err != paUnanticipatedHostError) {
            LOGW("error opening portaudio stream: %s", Pa_GetErrorText(err));
            return false;
        }
    }
    if (recorded == 0 && !user_rates) {
        LOGW("no available rate found");
        return false;
    }
    std::lock_guard<std::mutex> g(outputbuf.lock);
    pa_backend.stream = nullptr;
    return true;
}

// Device thread, no stream: opens and starts one at rate_now. Lock held
// through `lk` except around the library's calls.
static void open_stream(std::unique_lock<std::mutex> &lk) {
    PaBackend &b = pa_backend;
    OutputStatus &o = output_status;
    const char *name = o.device_name;
    if (probe_due) {
        LOGI("probing device %s", name);
        next_probe_ms = clock_ms() + PROBE_INTERVAL_MS;
        lk.unlock();
        // No stream is open: nothing of the library's is in use.
        Pa_Terminate();
        sound_libs_prepare();
        Pa_Initialize();
        lk.lock();
    }
    if (was_off) LOGI("output on");
    was_off = false;

    lk.unlock();
    int device = find_device(name);
    lk.lock();
    bool failed = device == -1;
    if (failed) {
        LOGI("device %s not found", name);
    } else if (probe_due) {
        LOGI("device reopen");
    }

    PaStream *s = nullptr;
    uint32_t rate = o.rate_now;
    PaError err = paNoError;
    if (!failed) {
        PaStreamParameters params;
        stream_parameters(device, params, rate);
        lk.unlock();
        const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
        err = Pa_OpenStream(&s, nullptr, &params, rate, paFramesPerBufferUnspecified,
                            paDitherOff | paPrimeOutputBuffersUsingStreamCallback, pa_callback, nullptr);
        const PaStreamInfo *si = err == paNoError ? Pa_GetStreamInfo(s) : nullptr;
        if (err == paNoError) {
            Pa_SetStreamFinishedCallback(s, pa_stream_finished);
            LOGI("opened device %i - %s [%s] at %u latency %u ms", device, device_label(info), api_name(info),
                 si ? static_cast<unsigned>(si->sampleRate) : 0u,
                 si ? static_cast<unsigned>(si->outputLatency * 1000) : 0u);
        } else {
            LOGW("error opening device %i - %s [%s] : %s", device, device_label(info), api_name(info),
                 Pa_GetErrorText(err));
        }
        double latency = si ? si->outputLatency : 0.0;
        lk.lock();
        failed = err != paNoError;
        if (!failed) {
            b.stream = s;
            b.stream_rate = rate;
            b.buffer_frames = static_cast<uint32_t>(latency * rate);
            b.period_frames = 0;
            // A started stream is primed with a period and at once asks for the
            // rest of its buffer: a track starts once that much is buffered, so
            // neither comes short (a track shorter than that starts at its end).
            // The callback adds the period once it has seen one.
            o.min_start_frames = b.buffer_frames;
            output_stream_opened();
            reset_run(b);
            b.restart_wanted = false;  // a fresh stream holds nothing
            b.finished = false;
            size_history(b, latency);

            // Priming calls pa_callback, which takes the lock, before the start returns.
            starting = true;
            lk.unlock();
            err = Pa_StartStream(s);
            lk.lock();
            starting = false;
            if (err != paNoError) {
                LOGW("error starting stream: %s", Pa_GetErrorText(err));
                b.finished = true;  // closed by the next step, then opened again
            } else {
                // Audio that came while the stream started, after it was primed with silence.
                restart_if_only_silence(b);
            }
        }
    }
    if (failed) {
        // The first retry at once, with the library started afresh; then every 5 s.
        if (!probe_due) next_probe_ms = clock_ms();
        probe_due = true;
    } else {
        probe_due = false;
    }
    o.open_failed = failed;
}

// Device thread: closes the stream, which has finished or is to go. Lock
// held through `lk` except around the library's calls.
static void close_stream(std::unique_lock<std::mutex> &lk) {
    PaBackend &b = pa_backend;
    PaStream *s = b.stream;
    b.closing = true;
    lk.unlock();
    Pa_AbortStream(s);  // an error only says it was stopped already
    PaError err = Pa_CloseStream(s);
    lk.lock();
    // Closed or not, the handle is spent: never closed twice.
    b.stream = nullptr;
    b.closing = false;
    b.finished = false;
    b.idle_stopped = false;
    b.restart_wanted = false;
    if (err != paNoError) LOGW("error closing stream: %s", Pa_GetErrorText(err));
    if (output_status.phase == OUTPUT_OFF) was_off = true;
}

int pa_callback(const void *, void *output, unsigned long frame_count, const PaStreamCallbackTimeInfo *time_info,
                PaStreamCallbackFlags, void *) {
    // The library starts a thread of its own for each stream.
    thread_local bool named = false;
    if (!named) {
        thread_name_self("audio");
        named = true;
    }
    PaBackend &b = pa_backend;
    b.device_buffer_pos = static_cast<uint8_t *>(output);
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;

    uint32_t in_device = 0;
    if (time_info && time_info->outputBufferDacTime > time_info->currentTime)
        in_device = static_cast<uint32_t>((time_info->outputBufferDacTime - time_info->currentTime) * b.stream_rate);
    uint64_t handed_before = b.handed;
    b.handed += frame_count;

    if (b.drain_to) {
        // The rate has switched: only silence until the old track's last frames
        // have left the device, as ending the stream drops what it still holds.
        std::memset(output, 0, static_cast<size_t>(frame_count) * FRAME_BYTES);
        return handed_before >= b.drain_to + in_device || o.phase == OUTPUT_OFF ? paComplete : paContinue;
    }

    if (b.restart_wanted) {
        // What the device holds is being dropped: only silence until the
        // device thread has restarted the stream.
        std::memset(output, 0, static_cast<size_t>(frame_count) * FRAME_BYTES);
        b.handed_since_drop += frame_count;
        remember(b, static_cast<const uint8_t *>(output), static_cast<uint32_t>(frame_count));
        return paContinue;
    }
    if (time_info && time_info->outputBufferDacTime > 0) {
        // When the DAC plays this buffer's first frame, on the monotonic
        // clock as the library took it with the device's delay: not counted
        // from now, which may come after a wait for the lock.
        b.last_dac_time = time_info->outputBufferDacTime;
        b.last_handed_before = handed_before;
    }

    // When this buffer's first frame leaves the DAC: the library's times are
    // of the monotonic clock, taken with the device's delay.
    if (time_info && time_info->outputBufferDacTime > 0) {
        output_request_at(static_cast<uint64_t>(std::llround(time_info->outputBufferDacTime * 1e6)));
    } else {
        if (!b.untimed_logged) LOGQI("device gives no timing: counting its latency of %u frames", b.buffer_frames);
        b.untimed_logged = true;
        output_request_at(clock_us() + static_cast<uint64_t>(b.buffer_frames) * 1000000u / b.stream_rate);
    }

    // The stream's latency is its buffer less a period, and a start fills the
    // whole buffer at once: a track starts once that much is buffered.
    if (frame_count > b.period_frames) {
        b.period_frames = static_cast<uint32_t>(frame_count);
        LOGQI("device period: %u frames", b.period_frames);
    }
    if (b.buffer_frames + b.period_frames > o.min_start_frames) o.min_start_frames = b.buffer_frames + b.period_frames;
    bool quiet = o.phase < OUTPUT_PLAYING;
    uint32_t missing = static_cast<uint32_t>(frame_count);
    bool more;
    do {
        const uint8_t *start_pending = o.track_start;
        bool start_at = o.phase == OUTPUT_START_AT;
        uint32_t got = b.replay_left && o.phase == OUTPUT_PLAYING ? hand_replay(b, missing) : output_frames(missing);
        missing -= got;
        // A track's start and a start time met hand no frames; the first ones
        // go in this buffer too.
        more = got > 0 || (start_pending && !o.track_start) || (start_at && o.phase == OUTPUT_PLAYING);
        // After a rate switch the next track's frames belong to the next stream.
    } while (missing > 0 && more && b.stream_rate == o.rate_now);

    if (missing > 0) {
        LOGQD("pad with silence");
        std::memset(b.device_buffer_pos, 0, static_cast<size_t>(missing) * FRAME_BYTES);
    }

    remember(b, static_cast<const uint8_t *>(output), static_cast<uint32_t>(frame_count));
    b.quiet_run = quiet && o.phase < OUTPUT_PLAYING ? b.quiet_run + frame_count : 0;

    if (o.phase == OUTPUT_OFF) {
        LOGQI("output off");
        return paComplete;
    }
    if (b.stream_rate != o.rate_now) {
        b.drain_to = handed_before + (frame_count - missing);
        if (b.drain_to == 0) return paComplete;  // nothing of the old rate was ever played
    }
    b.idle_run = o.phase == OUTPUT_IDLE ? b.idle_run + frame_count : 0;
    // The time counts at the DAC: the last of the track may still be in the
    // device's buffer (the latency and a period) when the silence begins.
    uint64_t idle_frames = static_cast<uint64_t>(b.stop_when_idle_ms) * b.stream_rate / 1000;
    if (b.stop_when_idle_ms && b.idle_run >= idle_frames + b.buffer_frames + b.period_frames) {
        LOGQI("idle: stream stopped");
        b.idle_stopped = true;
        return paComplete;
    }
    return paContinue;
}

void pa_stream_finished(void *) {
    if (!pa_backend.backend_running) return;
    // Taken before the lock: the device has just dropped what it held.
    double now = steady_seconds();
    uint64_t now_us = clock_us();
    std::lock_guard<std::mutex> g(outputbuf.lock);
    PaBackend &b = pa_backend;
    if (b.restarting && b.dropped_at == 0) {
        b.dropped_at_us = now_us;
        b.dropped_at = now;
    }
    // Stopped on purpose: kept open for the next start, or being closed.
    if (b.idle_stopped || b.restarting || b.closing) return;
    LOGQI("stream finished");
    b.finished = true;
    device_wake.notify_all();
}

// Audio due on a running stream whose device holds only silence: started
// again, the stream is primed with the audio instead of playing that first.
// Not with -S 0, which asks for a stream that never stops. Only silence
// since a start (a flush's restart, say) counts as well. Lock held.
static void restart_if_only_silence(PaBackend &b) {
    bool only_silence = b.quiet_run >= b.buffer_frames || (b.handed > 0 && b.quiet_run == b.handed);
    if (b.stream && b.stop_when_idle_ms && !b.idle_stopped && !b.restart_wanted && !starting && b.buffer_frames &&
        only_silence && audio_due(b)) {
        b.restart_wanted = true;
        b.keep_dropped = false;
        b.handed_since_drop = 0;
    }
}

// Drops what the device holds and starts the stream again. Device thread,
// lock held through `lk` except around the calls.
static void restart_stream(std::unique_lock<std::mutex> &lk) {
    PaBackend &b = pa_backend;
    PaStream *s = b.stream;
    LOGI("restart stream%s", b.idle_stopped ? " after idle" : "");
    starting = true;
    b.restarting = true;
    b.dropped_at = 0;
    bool keep = b.keep_dropped && !b.idle_stopped;
    lk.unlock();
    Pa_AbortStream(s);  // an error only says it was stopped already
    lk.lock();
    // The device dropped what it held as the callback's thread ended, just
    // before the finished callback; without that callback (a stream stopped
    // already), the end of the abort is the nearest known moment.
    double dropped = b.dropped_at;
    double now = dropped > 0 ? dropped : steady_seconds();
    uint64_t now_us = dropped > 0 ? b.dropped_at_us.load() : clock_us();
    output_dropped_after(now_us);
    // The abort has run the finished callback. The started stream's own end
    // (a primed first callback may end it, for a rate switch) is a real one.
    b.restarting = false;
    if (keep) keep_unplayed(b, now);
    b.keep_dropped = false;
    reset_run(b);
    b.restart_wanted = false;
    lk.unlock();
    PaError err = Pa_StartStream(s);
    lk.lock();
    starting = false;
    if (err != paNoError) {
        LOGW("error starting stream: %s", Pa_GetErrorText(err));
        b.finished = true;  // closed and opened again
        return;
    }
    // Audio that came while the stream started, after it was primed with silence.
    restart_if_only_silence(b);
}

namespace {
enum class DeviceStep { NONE, QUIT, CLOSE, OPEN, RESTART };
}

// What the device thread is to do next; lock held. `wait_ms` is set when
// nothing is to be done before that much time has passed (0: no time-out).
static DeviceStep next_step(uint32_t &wait_ms) {
    const PaBackend &b = pa_backend;
    const OutputStatus &o = output_status;
    wait_ms = 0;
    if (device_quit || !b.backend_running) return DeviceStep::QUIT;
    if (starting) return DeviceStep::NONE;
    if (b.stream) {
        // Off means closed, once the callback has ended the stream (or it idles stopped).
        if (b.finished || (o.phase == OUTPUT_OFF && b.idle_stopped)) return DeviceStep::CLOSE;
        if (b.restart_wanted || (b.idle_stopped && audio_due(b))) return DeviceStep::RESTART;
        return DeviceStep::NONE;
    }
    if (o.phase == OUTPUT_OFF) return DeviceStep::NONE;
    if (!probe_due) return DeviceStep::OPEN;
    uint32_t ahead = next_probe_ms - clock_ms();
    if (ahead == 0 || ahead > PROBE_INTERVAL_MS) return DeviceStep::OPEN;
    wait_ms = ahead;
    return DeviceStep::NONE;
}

static void *device_main(void *) {
    std::unique_lock<std::mutex> lk(outputbuf.lock);
    for (;;) {
        uint32_t wait_ms = 0;
        DeviceStep step = next_step(wait_ms);
        if (step == DeviceStep::QUIT) break;
        switch (step) {
        case DeviceStep::CLOSE: close_stream(lk); break;
        case DeviceStep::OPEN: open_stream(lk); break;
        case DeviceStep::RESTART: restart_stream(lk); break;
        default:
            if (wait_ms)
                device_wake.wait_for(lk, std::chrono::milliseconds(wait_ms));
            else
                device_wake.wait(lk);
            break;
        }
    }
    return nullptr;
}

// Lock held: wakes the device thread when it has something to do.
static void device_look() {
    uint32_t wait_ms;
    if (next_step(wait_ms) != DeviceStep::NONE) device_wake.notify_all();
}

// outputbuf.lock held.
static void pa_phase_changed() {
    if (!pa_backend.backend_running) return;
    restart_if_only_silence(pa_backend);
    device_look();
}

// outputbuf.lock held.
static void pa_drop_queued(bool keep) {
    PaBackend &b = pa_backend;
    if (!b.backend_running) return;
    if (!keep) b.replay_left = 0;  // a flush: nothing of before is to be heard
    if (!b.stream || b.idle_stopped || b.restart_wanted) return;
    b.restart_wanted = true;
    b.keep_dropped = keep;
    b.handed_since_drop = 0;
    device_wake.notify_all();
}

// Lock held.
static bool device_thread_start() {
    if (device_thread.started) return true;
    if (thread_start(device_thread, device_main, nullptr, 64 * 1024, "device")) return true;
    LOGE("unable to start device thread");
    return false;
}

// Audio thread, inside the callback's call of output_frames: 32-bit frames,
// packed by the engine, straight into the device's buffer.
static uint32_t device_write(const uint8_t *frames, uint32_t count, bool) {
    PaBackend &b = pa_backend;
    size_t bytes = static_cast<size_t>(count) * FRAME_BYTES;
    std::memcpy(b.device_buffer_pos, frames, bytes);
    b.device_buffer_pos += bytes;
    return count;
}

// outputbuf.lock held. A device that gives no timing is taken to hold the
// latency it was opened with.
static uint32_t pa_delay() {
    const PaBackend &b = pa_backend;
    if (!b.stream || b.idle_stopped) return 0;
    if (b.last_dac_time <= 0) return b.handed ? b.buffer_frames : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(unplayed_at(b, steady_seconds()), UINT32_MAX));
}

static void pa_open(const OutputOptions &opts) {
    const char *params = opts.params;
    uint32_t latency = 0;
    int32_t exclusive = -1;
    if (params) {
        std::string text(params);  // next_token cuts its text
        if (const char *t = next_token(text.data(), ':')) latency = static_cast<uint32_t>(std::strtoul(t, nullptr, 10));
        if (const char *t = next_token(nullptr, ':')) exclusive = static_cast<int32_t>(std::strtol(t, nullptr, 10));
    }

    level_pa = opts.level;
    LOGI("init output");

    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        OutputStatus &o = output_status;
        o.latency_ms = latency;
        o.exclusive_option = exclusive;
        o.pack_format = S32_LE;
        o.min_start_frames = 0;
        o.rate_delay_ms = opts.rate_delay_ms;
        pa_backend.stream = nullptr;
        pa_backend.stop_when_idle_ms = opts.stop_when_idle_ms;
    }
    LOGI("requested latency: %u", latency);

    sound_libs_prepare();
    PaError err = Pa_Initialize();
    if (err != paNoError) {
        LOGW("error initialising port audio: %s", Pa_GetErrorText(err));
        LOGE("try: check the sound system with aplay -l, or use -o - for standard output");
        exit_startup_failure();
    }
    pa_backend.backend_running = true;

    output_init_common(opts.level, opts.device, opts.buffer_bytes, opts.rates, opts.idle_timeout_ms);

    std::lock_guard<std::mutex> g(outputbuf.lock);
    // Off from the start (an idle timeout): the device opens once it comes on.
    was_off = output_status.phase == OUTPUT_OFF;
    if (!device_thread_start()) exit_startup_failure();
}

static void pa_close() {
    LOGI("close output");
    PaBackend &b = pa_backend;
    PaStream *s;
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        b.backend_running = false;
        device_quit = true;
        device_wake.notify_all();
    }
    // The device thread may be inside an open; once it is gone nothing else opens a stream.
    thread_join(device_thread);
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        s = b.stream;
        b.stream = nullptr;
    }
    // Without the lock: the callback may be waiting for it, and the abort waits for the callback.
    if (s) {
        PaError err = Pa_AbortStream(s);
        if (err != paNoError) LOGW("error closing stream: %s", Pa_GetErrorText(err));
        Pa_CloseStream(s);
    }
    PaError err = Pa_Terminate();
    if (err != paNoError) LOGW("error closing port audio: %s", Pa_GetErrorText(err));
    output_free_common();
}

extern const OutputBackend DEVICE_BACKEND = {
    .name = "device",
    .device = nullptr,  // any name but standard output's
    .open = pa_open,
    .close = pa_close,
    .probe = test_open,
    .list = pa_list,
    .write = device_write,
    .delay = pa_delay,
    .phase_changed = pa_phase_changed,
    .drop_queued = pa_drop_queued,
};
