// The output's records and entry points (output/), for the other subsystems.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/ring.h"

extern RingBuffer outputbuf;  // codecs / processing -> output (output/output.cpp)

enum OutputPhase : int32_t {
    OUTPUT_OFF = -1,
    OUTPUT_IDLE = 0,
    OUTPUT_FILLING = 1,
    OUTPUT_PLAYING = 2,
    OUTPUT_PAUSING = 3,
    OUTPUT_SKIPPING = 4,
    OUTPUT_START_AT = 5,
};

enum FadeState : int32_t { FADE_IDLE = 0, FADE_PENDING = 1, FADE_RUNNING = 2 };
enum FadeDirection : int32_t { FADE_DIR_UP = 1, FADE_DIR_DOWN = 2, FADE_DIR_CROSS = 3 };
enum FadeMode : int32_t {
    FADE_MODE_NONE = 0,
    FADE_MODE_CROSS = 1,
    FADE_MODE_IN = 2,
    FADE_MODE_OUT = 3,
    FADE_MODE_IN_OUT = 4,
};

enum SampleFormat : int32_t { S32_LE = 0, S24_3LE = 1, S16_LE = 2 };

enum DsdFormat : int32_t {
    PCM = 0,
    DOP = 1,
    DSD_U8 = 2,
    DSD_U16_LE = 3,
    DSD_U32_LE = 4,
    DSD_U16_BE = 5,
    DSD_U32_BE = 6,
    DOP_S24_LE = 7,
    DOP_S24_3LE = 8,
};

constexpr int MAX_SUPPORTED_RATES = 18;
constexpr uint32_t FRAME_BYTES = 8;
// The default outputbuf: 10 s of 44.1 kHz frames. Only a buffer of exactly
// this size is the default one (-a not given, no resampling to scale it),
// and only that one grows to OUTPUT_BUF_CROSSFADE when a crossfade begins on
// an empty buffer: a size the user chose stays as chosen.
constexpr uint32_t OUTPUT_BUF_DEFAULT = 10 * 44100 * FRAME_BYTES;
constexpr uint32_t OUTPUT_BUF_CROSSFADE = 12 * 44100 * FRAME_BYTES;
constexpr uint32_t SILENCE_FRAMES = 2048;

struct OutputBackend;  // output/output.h: what the engine hands packed frames to

// A run of frames handed to the device, all audio of one track or all
// silence, and when its first frame leaves the DAC: the play position at any
// moment is read from the last few.
struct PlayedRun {
    uint64_t dac_us = 0;  // clock_us when the first frame leaves the DAC
    uint32_t frames = 0;
    uint32_t rate = 0;
    uint32_t track_pos = 0;  // frames_played at its first frame
    uint32_t track = 0;      // track_serial it belongs to
    bool audio = false;
};
constexpr uint32_t PLAYED_RUNS = 32;

// Guarded by outputbuf.lock.
struct OutputStatus {
    int32_t phase = OUTPUT_IDLE;
    SampleFormat pack_format = S32_LE;
    const char *device_name = nullptr;
    bool track_begun = false;
    uint32_t latency_ms = 0;
    int32_t exclusive_option = -1;
    const OutputBackend *backend = nullptr;
    uint32_t min_start_frames = 0;
    uint32_t frames_played = 0;
    uint32_t frames_played_snapshot = 0;
    uint32_t rate_now = 0;
    uint32_t supported_rates[MAX_SUPPORTED_RATES] = {};
    uint32_t default_rate = 0;
    bool open_failed = false;
    uint32_t updated_ms = 0;
    uint32_t track_start_ms = 0;
    int32_t replay_gain_now = 0;
    uint32_t phase_arg = 0;
    uint32_t rate_next = 0;
    uint8_t *track_start = nullptr;
    int32_t gain_left = 0x10000;
    int32_t gain_right = 0x10000;
    bool invert = false;
    int32_t replay_gain_next = 0;
    uint32_t start_threshold = 0;
    FadeState fade_state = FADE_IDLE;
    uint8_t *fade_from = nullptr;
    uint8_t *fade_to = nullptr;
    FadeDirection fade_direction = FADE_DIR_UP;
    FadeMode fade_mode = FADE_MODE_NONE;
    uint32_t fade_seconds = 0;
    uint32_t rate_delay_ms = 0;
    bool rate_pause_half = false;
    uint32_t idle_since_ms = 0;
    uint32_t idle_timeout_ms = 0;
    DsdFormat dsd_format_next = PCM;
    DsdFormat dsd_format_now = PCM;
    DsdFormat dsd_format_wanted = PCM;
    uint32_t dsd_delay_ms = 0;
    // OUTPUT_START_AT: clock_us at which the first frame is to leave the DAC.
    uint64_t start_at_us = 0;
    // The backend's request: when its first frame leaves the DAC, and the
    // frames handed in it so far.
    uint64_t request_dac_us = 0;
    uint32_t request_frames = 0;
    // What the DAC plays when: the last runs handed (a ring), and the serial
    // of the current track (a new one at each track start and flush).
    PlayedRun runs[PLAYED_RUNS] = {};
    uint32_t run_next = 0;
    uint32_t track_serial = 0;
};
extern OutputStatus output_status;

// What the output engine tells the parts above it, filled in by the
// program's wiring before the output starts; a member left empty does
// nothing. Called by the engine with outputbuf.lock held: each must be quick
// and must not call back into the output.
struct OutputListener {
    // Play started after filling, or a track began: time for a status pass.
    void (*changed)() = nullptr;
    // A track began: a decoder holding back the next stream may go on.
    void (*track_begun)() = nullptr;
    // Frames were taken out of outputbuf (`space` now free).
    void (*room_freed)(uint32_t space) = nullptr;
};
// Before the output starts, or while no output thread runs.
void output_set_listener(const OutputListener &listener);

// `rates`: the user's list (-r), highest first, in place of the device's
// own; all 0 when none was given.
void output_init_common(LogLevel level, const char *device_name, uint32_t buffer_bytes,
                        const uint32_t rates[MAX_SUPPORTED_RATES], uint32_t idle_timeout_ms);
void output_free_common();
uint32_t output_frames(uint32_t avail);  // outputbuf.lock held
void checkfade(bool start);              // outputbuf.lock held
void output_flush();
// outputbuf.lock held, after the phase changed or frames were added: a
// backend waiting for either (a monitor waiting for the output to come on, a
// stopped device stream) looks again.
void output_phase_changed();
// outputbuf.lock held: what the device still holds is not to be heard now:
// a flush (gone for good) or an immediate pause (`keep`: heard on resume).
void output_drop_queued(bool keep);
void set_volume(int32_t left, int32_t right);

// The settings of the next track, from the server's strm s.
struct OutputTrackSettings {
    uint32_t start_threshold = 0;  // tenths of a second buffered before play starts
    int32_t replay_gain = 0;
    FadeMode fade_mode = FADE_MODE_NONE;
    uint32_t fade_seconds = 0;
    bool invert = false;
};

// What the control loop's status pass knows of the input, for the engine.
struct OutputPassFacts {
    bool start = false;                  // the stream is buffered and starts by itself: begin filling
    bool over_before_threshold = false;  // nothing more comes (the decoder idle, the stream ending)
    bool over = false;                   // the stream is over and the decoder idle
    bool watch_underrun = false;         // the end of this track's play is not reported yet
    bool stream_http = false;            // a stream still comes over HTTP
};
// What the engine tells the status pass back.
struct OutputPassReport {
    uint32_t fill = 0;
    uint32_t capacity = 0;
    uint32_t rate = 0;
    uint32_t frames_played = 0;  // at the backend's last request
    uint32_t device_frames = 0;  // what the device holds, at the pass
    uint32_t updated_ms = 0;
    bool track_begun = false;     // a track started since the last pass
    uint32_t track_start_ms = 0;  // clock_ms when the current track started
    bool underrun = false;        // played out with nothing more to come: idle now
    bool ran_dry = false;         // playing on an empty buffer while the stream still comes
    bool playing = false;
};
// The status pass: moves the phases that follow from the input (start
// filling, play a short track, idle after the end, off after the idle timeout).
OutputPassReport output_status_pass(uint32_t now_ms, const OutputPassFacts &facts);

// The control side's verbs: the engine alone moves its phase and times.
void output_track_settings(const OutputTrackSettings &s);
// A pause for `interval_ms` of silence, or until resumed (0); the device
// drops what it holds at once, to be heard on resume.
void output_pause(uint32_t interval_ms);
// Drops `interval_ms` of the buffered track.
void output_skip(uint32_t interval_ms);
// Plays from `at_ms` of clock_ms on, met at the DAC: the first frame leaves
// it then; 0 plays at once.
void output_start_at(uint32_t at_ms);
// The server's switch of the output: off closes the device.
void output_enable(bool on);

// Backends, outputbuf.lock held: the first frame of the request about to be
// made of the engine leaves the DAC at `dac_us` (clock_us); the position and
// the time of the request are kept for the reports.
void output_request_at(uint64_t dac_us);
// Backends, outputbuf.lock held: frames of the current track the backend
// handed itself (kept from a pause), at the request's next position.
void output_handed(uint32_t frames);
// Backends, outputbuf.lock held: the device dropped what it held from `t_us` on.
void output_dropped_after(uint64_t t_us);
// outputbuf.lock held: milliseconds of the current track the DAC has played
// at `t_us` (clock_us).
uint32_t output_elapsed_ms(uint64_t t_us);

// What start-up asks of the output: the backend that takes `device` plays it.
struct OutputOptions {
    LogLevel level = LOG_WARN;
    const char *device = "-";         // -o: "-" is standard output, any other name a sound device
    uint32_t buffer_bytes = 0;        // of outputbuf
    const char *params = nullptr;     // -a: the sample bits on standard output, latency[:exclusive] on a device
    const uint32_t *rates = nullptr;  // MAX_SUPPORTED_RATES of them, highest first, 0 after the last
    uint32_t rate_delay_ms = 0;
    uint32_t idle_timeout_ms = 0;  // a device: off after this long idle (0: never)
    // A device: its stream stops once the output has been idle or off this
    // long (0: never), and starts again when audio is due.
    uint32_t stop_when_idle_ms = 0;
};
// Start-up, once: the first backend of the table that takes opts.device.
void output_open(const OutputOptions &opts);
// Shutdown, once, after every other subsystem has stopped.
void output_close();
// -l: the devices of every backend that has some.
void list_devices();

// The reader of standard output went away (the writer then called
// stdout_reader_gone, which main points at plexo_stop).
bool output_reader_gone();
extern void (*stdout_reader_gone)();
// Decode thread, after a step that may have added frames to outputbuf: ends
// the standard-output writer's wait for them.
void output_frames_arrived();

// Long enough that a DAC which needs a moment to lock onto a signal is not
// cut at a track join or a short pause; short enough that an idle player
// soon makes no callbacks.
constexpr uint32_t STOP_WHEN_IDLE_DEFAULT_MS = 5000;

// Sample arithmetic (output/pack.cpp)
int32_t gain_mul(int32_t gain, int32_t sample);
int32_t gain_from_fraction(float f);
void mix_crossfade(uint32_t frames, int32_t cross_gain_in, int32_t cross_gain_out, uint8_t **cross_pos);
void pack_frames(uint8_t *dst, const uint8_t *src, uint32_t frames, int32_t gain_left, int32_t gain_right,
                 SampleFormat format);

// DSD frames on their way to the device (output/dsd_out.cpp).
void dop_mark(uint8_t *frames_start, uint32_t frames, bool invert);
void dsd_invert(uint8_t *frames_start, uint32_t frames);
void dsd_silence(uint8_t *frames_start, uint32_t frames);
void dsd_init(DsdFormat format, uint32_t delay_ms);
