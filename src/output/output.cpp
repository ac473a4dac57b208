// The output engine: the consumer side of outputbuf. Backends call
// output_frames with outputbuf.lock held; it decides between audio and
// silence, runs the phases, track starts, gains and fades, and hands the
// backend contiguous chunks already mixed, marked and packed.
#include "output/output.h"
#include "output/mixer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/log.h"
#include "core/log_queue.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_output;

RingBuffer outputbuf;
OutputStatus output_status;

uint8_t *silencebuf = nullptr;
uint8_t *silencebuf_dsd = nullptr;

static constexpr uint32_t SILENCE_BYTES = SILENCE_FRAMES * FRAME_BYTES;

// The engine's staging, touched only inside output_frames (lock held): DSD
// silence of the current format before packing, and packed frames that
// cannot be handed from where they lie.
alignas(16) static uint8_t dsd_silence_staging[SILENCE_BYTES];
alignas(16) static uint8_t pack_staging[SILENCE_BYTES];

static OutputListener listener;

void output_set_listener(const OutputListener &l) { listener = l; }

// -INT32_MIN does not exist; saturate like gain_mul does.
static int32_t negated(int32_t gain) { return gain == INT32_MIN ? INT32_MAX : -gain; }

// Frames from `from` forward to `to` through the ring.
static uint32_t ring_frames(const uint8_t *from, const uint8_t *to) {
    if (to >= from) return static_cast<uint32_t>(to - from) / FRAME_BYTES;
    return (static_cast<uint32_t>(to - from + outputbuf.size)) / FRAME_BYTES;
}

// Frames from the read position to `pos` when `pos` lies ahead of it in the storage, else `limit`.
static uint32_t limit_to(const uint8_t *pos, uint32_t limit) {
    if (pos > outputbuf.read_pos) return std::min(limit, static_cast<uint32_t>(pos - outputbuf.read_pos) / FRAME_BYTES);
    return limit;
}

// `pos` moved by `bytes` (less than the buffer size) through the ring.
static uint8_t *ring_forward(uint8_t *pos, uint32_t bytes) {
    uint32_t off = static_cast<uint32_t>(pos - outputbuf.data) + bytes;
    return outputbuf.data + (off >= outputbuf.size ? off - outputbuf.size : off);
}

static uint8_t *ring_back(uint8_t *pos, uint32_t bytes) {
    uint32_t off = static_cast<uint32_t>(pos - outputbuf.data);
    return outputbuf.data + (off >= bytes ? off - bytes : off + outputbuf.size - bytes);
}

void output_phase_changed() {
    const OutputBackend *b = output_status.backend;
    if (b && b->phase_changed) b->phase_changed();
}

void output_drop_queued(bool keep) {
    const OutputBackend *b = output_status.backend;
    if (b && b->drop_queued) b->drop_queued(keep);
}

// When the next frame handed in this request leaves the DAC.
static uint64_t next_dac_us() {
    const OutputStatus &o = output_status;
    uint32_t rate = o.rate_now ? o.rate_now : 44100;
    return o.request_dac_us + static_cast<uint64_t>(o.request_frames) * 1000000u / rate;
}

// `frames` handed at the request's next position: audio of the current track
// from frames_played on, or silence.
static void record_run(uint32_t frames, bool audio) {
    OutputStatus &o = output_status;
    uint64_t at = next_dac_us();
    PlayedRun &last = o.runs[(o.run_next + PLAYED_RUNS - 1) % PLAYED_RUNS];
    o.request_frames += frames;
    bool continues = last.frames && last.audio == audio && last.rate == o.rate_now &&
                     (!audio || (last.track == o.track_serial && last.track_pos + last.frames == o.frames_played));
    // Handed where the last one ends, within a frame: one run (keeps the ring to what the device holds).
    uint64_t end = last.dac_us + static_cast<uint64_t>(last.frames) * 1000000u / (last.rate ? last.rate : 1);
    if (continues && (at > end ? at - end : end - at) <= 1000000u / o.rate_now + 1) {
        last.frames += frames;
        return;
    }
    PlayedRun &r = o.runs[o.run_next];
    r.dac_us = at;
    r.frames = frames;
    r.rate = o.rate_now;
    r.track_pos = o.frames_played;
    r.track = o.track_serial;
    r.audio = audio;
    o.run_next = (o.run_next + 1) % PLAYED_RUNS;
}

void output_request_at(uint64_t dac_us) {
    OutputStatus &o = output_status;
    o.updated_ms = clock_ms();
    o.frames_played_snapshot = o.frames_played;
    o.request_dac_us = dac_us;
    o.request_frames = 0;
}

void output_handed(uint32_t frames) {
    record_run(frames, true);
    output_status.frames_played += frames;
}

void output_dropped_after(uint64_t t_us) {
    OutputStatus &o = output_status;
    for (PlayedRun &r : o.runs) {
        if (!r.frames) continue;
        if (r.dac_us >= t_us) {
            r = PlayedRun{};
        } else {
            uint64_t kept = (t_us - r.dac_us) * r.rate / 1000000u;
            if (kept < r.frames) r.frames = static_cast<uint32_t>(kept);
        }
    }
}

uint32_t output_elapsed_ms(uint64_t t_us) {
    const OutputStatus &o = output_status;
    // The latest run that has begun to play by then.
    const PlayedRun *at = nullptr;
    for (const PlayedRun &r : o.runs)
        if (r.frames && r.dac_us <= t_us && (!at || r.dac_us >= at->dac_us)) at = &r;
    if (!at || at->track != o.track_serial) return 0;  // the DAC has not reached the track yet
    uint64_t pos = at->track_pos;
    if (at->audio) pos += std::min<uint64_t>((t_us - at->dac_us) * at->rate / 1000000u, at->frames);
    return static_cast<uint32_t>((pos * 1000 + at->rate / 2) / at->rate);  // nearest: a report's error within half a ms
}

static bool start_threshold_met(uint32_t frames) {
    const OutputStatus &o = output_status;
    // At most half the buffer: a minimum that it cannot hold would never be
    // met (a long device buffer at a high rate).
    uint32_t min_start = std::min(o.min_start_frames, outputbuf.size / FRAME_BYTES / 2);
    return frames > o.start_threshold * o.rate_next / 10 && frames > min_start;
}

bool output_audio_due() {
    const OutputStatus &o = output_status;
    uint32_t frames = ring_used(outputbuf) / FRAME_BYTES;
    if (frames == 0) return false;
    return o.phase == OUTPUT_PLAYING || o.phase == OUTPUT_SKIPPING ||
           (o.phase == OUTPUT_FILLING && start_threshold_met(frames));
}

void output_stream_opened() {
    OutputStatus &o = output_status;
    if (o.phase == OUTPUT_PLAYING && o.frames_played == 0) o.phase = OUTPUT_FILLING;
}

namespace {

// What one request of the backend has decided so far.
struct Request {
    uint32_t frames = 0;     // to hand over in this request
    uint32_t remaining = 0;  // of those, not yet handed over
    bool silence = false;
    bool pausing = false;   // a pause counts down by what the backend took
    bool started = false;   // a start time was met: the request ends, the next one plays
    int32_t base_left = 0;  // volume with replay gain
    int32_t base_right = 0;
};

// One contiguous chunk for the backend.
struct Chunk {
    uint32_t cont = 0;  // frames from the read position, up to the next mark
    int32_t gain_left = 0, gain_right = 0;
    int32_t cross_gain_in = 0, cross_gain_out = 0;
    uint8_t *cross_pos = nullptr;
};

void start_when_filled(uint32_t frames) {
    OutputStatus &o = output_status;
    if (o.phase == OUTPUT_FILLING && start_threshold_met(frames)) {
        o.phase = OUTPUT_PLAYING;
        LOGQI("start buffer frames: %u", frames);
        if (listener.changed) listener.changed();
    }
}

// Drops up to phase_arg buffered frames; returns the frames left.
uint32_t skip_ahead(uint32_t frames) {
    OutputStatus &o = output_status;
    if (frames > 0) {
        uint32_t skip = std::min(frames, o.phase_arg);
        uint32_t bytes = skip * FRAME_BYTES;
        while (bytes > 0) {
            // A skip stops at the next track's start: past it, the start
            // would never be met and the next track never begun.
            if (o.track_start == outputbuf.read_pos) break;
            uint32_t step = std::min(bytes, ring_cont_read(outputbuf));
            if (o.track_start) step = limit_to(o.track_start, step / FRAME_BYTES) * FRAME_BYTES;
            if (step == 0) break;
            ring_advance_read(outputbuf, step);
            bytes -= step;
        }
        skip -= bytes / FRAME_BYTES;
        LOGQI("skip %u of %u frames", skip, o.phase_arg);
        frames -= skip;
        o.frames_played += skip;
    }
    o.phase = OUTPUT_PLAYING;
    return frames;
}

// The phases that play silence: a pause, a wait for a start time, nothing to play.
void choose_silence(Request &r, uint32_t avail) {
    OutputStatus &o = output_status;
    if (o.phase == OUTPUT_PAUSING) {
        LOGQI("pause %u frames", o.phase_arg);
        if (o.phase_arg == 0) {
            o.phase = OUTPUT_PLAYING;
        } else {
            r.silence = true;
            r.pausing = true;
            r.frames = std::min({avail, o.phase_arg, SILENCE_FRAMES});
        }
    }

    if (o.phase == OUTPUT_START_AT) {
        // Counted at the DAC: the silence that makes the first frame leave it at the time.
        int64_t ahead = static_cast<int64_t>(o.start_at_us - next_dac_us());
        uint64_t wait = ahead > 0 ? (static_cast<uint64_t>(ahead) * o.rate_now + 500000u) / 1000000u : 0;
        if (wait == 0 || ahead > 10000000) {
            // Ends the request, so that a backend handing kept frames of its
            // own (a resume) hands them first, at this very position.
            o.phase = OUTPUT_PLAYING;
            r.started = true;
            return;
        } else {
            r.silence = true;
            r.frames = static_cast<uint32_t>(std::min<uint64_t>({avail, wait, SILENCE_FRAMES}));
        }
    }

    if (o.phase < OUTPUT_PLAYING || r.frames == 0) {
        r.silence = true;
        r.frames = std::min(avail, SILENCE_FRAMES);
    }
}

// The read position is at the next track's start: the request ends here,
// either in the first half of a pause for a rate or transport change (the
// start stays pending) or with the new track begun.
void begin_track(Request &r) {
    OutputStatus &o = output_status;
    uint32_t delay = o.rate_now != o.rate_next ? o.rate_delay_ms : 0;
    if (o.dsd_format_now != o.dsd_format_next) delay = o.dsd_delay_ms;
    r.frames -= r.remaining;
    if (delay) {
        o.phase = OUTPUT_PAUSING;
        if (!o.rate_pause_half) {
            o.phase_arg = o.rate_now * delay / 2000;
            o.rate_pause_half = true;
            return;
        }
        o.phase_arg = o.rate_next * delay / 2000;
        o.rate_pause_half = false;
    }
    LOGQI("track start sample rate: %u replay_gain: %u", o.rate_next, o.replay_gain_next);
    o.frames_played = 0;
    o.track_serial++;
    o.track_begun = true;
    o.track_start_ms = clock_ms();
    o.rate_now = o.rate_next;
    o.dsd_format_now = o.dsd_format_next;
    if (!(o.fade_state != FADE_IDLE && o.fade_mode == FADE_MODE_CROSS)) o.replay_gain_now = o.replay_gain_next;
    o.track_start = nullptr;
    // "STMs" leaves now rather than at the control loop's next pass, and a
    // decoder holding back the next stream for this start may go on.
    if (listener.changed) listener.changed();
    if (listener.track_begun) listener.track_begun();
}

void plain_gains(const Request &r, Chunk &c) {
    const OutputStatus &o = output_status;
    if (o.dsd_format_now != PCM) {
        // DSD bits are inverted by the pass, never scaled.
        c.gain_left = c.gain_right = 0x10000;
    } else {
        c.gain_left = o.invert ? negated(r.base_left) : r.base_left;
        c.gain_right = o.invert ? negated(r.base_right) : r.base_right;
    }
}

// A running fade reached its end: a fade in-out turns up, a crossfade skips
// the incoming track's start it has already mixed, any other fade ends.
void end_fade(Chunk &c, uint32_t dur, uint32_t &cur) {
    OutputStatus &o = output_status;
    if (o.fade_mode == FADE_MODE_IN_OUT && o.fade_direction == FADE_DIR_DOWN) {
        LOGQI("fade down complete, starting fade up");
        o.fade_direction = FADE_DIR_UP;
        o.fade_from = outputbuf.read_pos;
        o.fade_to = ring_forward(outputbuf.read_pos, dur * FRAME_BYTES);
        cur = 0;
    } else if (o.fade_mode == FADE_MODE_CROSS) {
        LOGQI("crossfade complete");
        if (ring_used(outputbuf) >= dur * FRAME_BYTES) {
            ring_advance_read(outputbuf, dur * FRAME_BYTES);
            // The read position moved: what is contiguous from it now.
            c.cont = ring_cont_read(outputbuf) / FRAME_BYTES;
            LOGQI("skipped crossfaded start");
        } else {
            LOGQW("unable to skip crossfaded start");
        }
        o.fade_state = FADE_IDLE;
        o.replay_gain_now = o.replay_gain_next;
    } else {
        LOGQI("fade complete");
        o.fade_state = FADE_IDLE;
    }
}

// Fades and crossfade: the chunk's gains, its mixing and how far it may go.
void apply_fade(const Request &r, Chunk &c) {
    OutputStatus &o = output_status;
    if (o.fade_state == FADE_PENDING) {
        if (o.fade_from == outputbuf.read_pos) {
            LOGQI("fade start reached");
            o.fade_state = FADE_RUNNING;
        } else {
            c.cont = limit_to(o.fade_from, c.cont);
        }
    }
    if (o.fade_state != FADE_RUNNING) return;
    uint32_t cur = ring_frames(o.fade_from, outputbuf.read_pos);
    uint32_t dur = ring_frames(o.fade_from, o.fade_to);
    if (cur >= dur) end_fade(c, dur, cur);
    if (o.fade_state != FADE_RUNNING) return;

    c.cont = limit_to(o.fade_to, c.cont);
    if (o.fade_direction == FADE_DIR_UP || o.fade_direction == FADE_DIR_DOWN) {
        uint32_t num = o.fade_direction == FADE_DIR_DOWN ? dur - cur : cur;
        int32_t fade_gain = gain_from_fraction(static_cast<float>(num) / static_cast<float>(dur));
        c.gain_left = gain_mul(r.base_left, fade_gain);
        c.gain_right = gain_mul(r.base_right, fade_gain);
        if (o.invert) {
            c.gain_left = negated(c.gain_left);
            c.gain_right = negated(c.gain_right);
        }
    } else if (o.fade_direction == FADE_DIR_CROSS) {
        if (ring_used(outputbuf) / FRAME_BYTES > dur + r.remaining) {
            c.cross_gain_in = gain_from_fraction(static_cast<float>(cur) / static_cast<float>(dur));
            c.cross_gain_out = 0x10000 - c.cross_gain_in;
            if (o.replay_gain_now) c.cross_gain_out = gain_mul(c.cross_gain_out, o.replay_gain_now);
            if (o.replay_gain_next) c.cross_gain_in = gain_mul(c.cross_gain_in, o.replay_gain_next);
            c.gain_left = o.invert ? negated(o.gain_left) : o.gain_left;
            c.gain_right = o.invert ? negated(o.gain_right) : o.gain_right;
            c.cross_pos = ring_forward(o.fade_to, cur * FRAME_BYTES);
        } else {
            LOGQI("unable to continue crossfade - too few samples");
            o.fade_state = FADE_IDLE;
        }
    }
}

// `frames` (at most SILENCE_FRAMES) of the current format's silence, packed:
// zeros for PCM, the idle pattern for native DSD (markers would be audio
// there), and that pattern with the running DoP markers for DoP.
const uint8_t *packed_silence(uint32_t frames) {
    const OutputStatus &o = output_status;
    if (o.dsd_format_now == PCM) return silencebuf;  // zeros in every format
    std::memcpy(dsd_silence_staging, silencebuf_dsd, static_cast<size_t>(frames) * FRAME_BYTES);
    if (o.dsd_format_now == DOP) dop_mark(dsd_silence_staging, frames, false);
    if (o.pack_format == S32_LE) return dsd_silence_staging;
    pack_frames(pack_staging, dsd_silence_staging, frames, 0x10000, 0x10000, o.pack_format);
    return pack_staging;
}

// The one pass over a chunk of audio at the read position: the crossfade's
// mix, DoP marking or DSD inversion (in outputbuf), then the gains and the
// packing on the way to the backend. Returns the frames the backend took.
uint32_t hand_audio(const OutputBackend &b, uint32_t frames, Chunk &c) {
    const OutputStatus &o = output_status;
    uint8_t *src = outputbuf.read_pos;
    if (o.fade_state == FADE_RUNNING && o.fade_direction == FADE_DIR_CROSS && c.cross_pos)
        mix_crossfade(frames, c.cross_gain_in, c.cross_gain_out, &c.cross_pos);
    if (o.dsd_format_now == DOP)
        dop_mark(src, frames, o.invert);
    else if (o.dsd_format_now != PCM && o.invert)
        dsd_invert(src, frames);
    // Unity 32-bit frames are already packed: handed from where they lie.
    if (o.pack_format == S32_LE && c.gain_left == 0x10000 && c.gain_right == 0x10000)
        return b.write(src, frames, false);
    uint32_t taken = 0;
    while (taken < frames) {
        uint32_t n = std::min(frames - taken, SILENCE_FRAMES);
        pack_frames(pack_staging, src + static_cast<size_t>(taken) * FRAME_BYTES, n, c.gain_left, c.gain_right,
                    o.pack_format);
        uint32_t t = b.write(pack_staging, n, false);
        taken += t;
        if (t < n) break;
    }
    return taken;
}

// Hands one chunk to the backend; false when the request ends (it took nothing).
bool write_chunk(Request &r, Chunk &c) {
    OutputStatus &o = output_status;
    uint32_t out = r.silence ? r.remaining : std::min(r.remaining, c.cont);
    uint32_t wrote = 0;
    if (out > 0 && o.backend && o.backend->write) {
        const OutputBackend &b = *o.backend;
        if (!r.silence)
            wrote = hand_audio(b, out, c);
        else if (!b.silence_due || b.silence_due(out))
            wrote = b.write(packed_silence(out), out, true);
    }
    if (wrote == 0) {
        r.frames -= r.remaining;
        return false;
    }
    out = wrote;
    r.remaining -= out;
    record_run(out, !r.silence);
    if (!r.silence) {
        ring_advance_read(outputbuf, out * FRAME_BYTES);
        o.frames_played += out;
    }
    return true;
}

}  // namespace

// Runs on the backend's audio thread: nothing here writes to the log itself
// (LOGQ*), allocates or waits.
uint32_t output_frames(uint32_t avail) {
    OutputStatus &o = output_status;
    Request r;
    r.base_left = o.replay_gain_now ? gain_mul(o.gain_left, o.replay_gain_now) : o.gain_left;
    r.base_right = o.replay_gain_now ? gain_mul(o.gain_right, o.replay_gain_now) : o.gain_right;
    r.frames = ring_used(outputbuf) / FRAME_BYTES;

    start_when_filled(r.frames);
    if (o.phase == OUTPUT_SKIPPING) r.frames = skip_ahead(r.frames);
    if (o.phase == OUTPUT_START_AT && o.track_start == outputbuf.read_pos && o.rate_next != o.rate_now &&
        !o.rate_delay_ms && o.dsd_format_now == o.dsd_format_next) {
        // A start time for a track at another rate: the rate switches first
        // (a device reopens for it), so that the time is counted at the new one.
        r.remaining = r.frames;
        begin_track(r);
        return 0;
    }
    choose_silence(r, avail);
    if (r.started) return 0;

    LOGQSD("avail: %d frames: %d silence: %d", avail, r.frames, r.silence);
    r.frames = std::min(r.frames, avail);
    r.remaining = r.frames;

    while (r.remaining > 0) {
        // Mixing is decided per chunk: a crossfade may end between two chunks.
        Chunk c;
        c.cont = ring_cont_read(outputbuf) / FRAME_BYTES;
        if (o.track_start && !r.silence) {
            if (o.track_start == outputbuf.read_pos) {
                begin_track(r);
                break;
            }
            c.cont = limit_to(o.track_start, c.cont);
        }
        plain_gains(r, c);
        if (o.fade_state != FADE_IDLE && !r.silence) apply_fade(r, c);
        if (!write_chunk(r, c)) break;
    }

    LOGQSD("wrote %u frames", r.frames);
    if (r.pausing) o.phase_arg -= r.frames;
    if (r.frames && !r.silence && listener.room_freed) listener.room_freed(ring_space(outputbuf));
    return r.frames;
}

void checkfade(bool start) {
    OutputStatus &o = output_status;
    LOGI("fade mode: %u duration: %u %s", o.fade_mode, o.fade_seconds, start ? "track-start" : "track-end");

    uint32_t bytes = o.rate_next * FRAME_BYTES * o.fade_seconds;
    if (o.fade_mode == FADE_MODE_IN_OUT) bytes = bytes / 2 / FRAME_BYTES * FRAME_BYTES;

    uint32_t used = ring_used(outputbuf);

    if (start && (o.fade_mode == FADE_MODE_IN || (o.fade_mode == FADE_MODE_IN_OUT && used == 0))) {
        bytes = std::min(bytes, outputbuf.size - FRAME_BYTES);
        LOGI("fade IN: %u frames", bytes / FRAME_BYTES);
        o.fade_state = FADE_PENDING;
        o.fade_direction = FADE_DIR_UP;
        o.fade_from = outputbuf.write_pos;
        o.fade_to = ring_forward(outputbuf.write_pos, bytes);
    }

    if (!start && (o.fade_mode == FADE_MODE_OUT || o.fade_mode == FADE_MODE_IN_OUT)) {
        bytes = std::min(bytes, used);
        LOGI("fade %s: %u frames", o.fade_mode == FADE_MODE_IN_OUT ? "IN-OUT" : "OUT", bytes / FRAME_BYTES);
        o.fade_state = FADE_PENDING;
        o.fade_direction = FADE_DIR_DOWN;
        o.fade_from = ring_back(outputbuf.write_pos, bytes);
        o.fade_to = outputbuf.write_pos;
    }

    if (start && o.fade_mode == FADE_MODE_CROSS) {
        if (used > 0) {
            if (o.rate_next != o.rate_now) {
                LOGI("crossfade disabled as sample rates differ");
                return;
            }
            uint32_t cap =
                static_cast<uint32_t>(static_cast<uint64_t>(outputbuf.size) * 9 / 10) / FRAME_BYTES * FRAME_BYTES;
            bytes = std::min({bytes, used, cap});
            LOGI("CROSSFADE: %u frames", bytes / FRAME_BYTES);
            o.fade_state = FADE_PENDING;
            o.fade_direction = FADE_DIR_CROSS;
            o.fade_from = ring_back(outputbuf.write_pos, bytes);
            o.fade_to = outputbuf.write_pos;
            o.track_start = o.fade_from;
        } else if (outputbuf.size == OUTPUT_BUF_DEFAULT && outputbuf.read_pos == outputbuf.data) {
            LOGI("resize outputbuf for crossfade");
            bool marked = o.track_start == outputbuf.write_pos;
            ring_resize(outputbuf, OUTPUT_BUF_CROSSFADE);
            // The storage was replaced: a track start marked in the old one moves to the new.
            if (marked) o.track_start = outputbuf.write_pos;
        }
    }
}

void output_flush() {
    LOGI("flush output buffer");
    ring_flush(outputbuf);
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    o.fade_state = FADE_IDLE;
    o.track_start = nullptr;  // nothing is left in the buffer to start
    if (o.phase != OUTPUT_OFF) {
        o.phase = OUTPUT_IDLE;
        if (o.open_failed) o.rate_now = o.default_rate;
        o.rate_pause_half = false;
    }
    o.frames_played = 0;
    o.track_serial++;
    output_drop_queued(false);
}

void set_volume(int32_t left, int32_t right) {
    // With the device's mixer as the volume the samples stay at unity.
    if (mixer_set_volume(left, right)) left = right = 0x10000;
    LOGD("setting internal gain left: %u right: %u", left, right);
    std::lock_guard<std::mutex> g(outputbuf.lock);
    output_status.gain_left = left;
    output_status.gain_right = right;
}

namespace {
uint32_t interval_frames(uint32_t interval_ms) {
    // 64-bit so that long intervals at high rates do not wrap before the division.
    return static_cast<uint32_t>(static_cast<uint64_t>(interval_ms) * output_status.rate_now / 1000);
}
}  // namespace

void output_pause(uint32_t interval_ms) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    o.phase_arg = interval_frames(interval_ms);
    if (interval_ms) {
        o.phase = OUTPUT_PAUSING;
    } else {
        o.phase = OUTPUT_IDLE;
        o.idle_since_ms = clock_ms();
        output_drop_queued(true);  // paused now, not after the device's buffer
    }
    output_phase_changed();
}

void output_skip(uint32_t interval_ms) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    output_status.phase_arg = interval_frames(interval_ms);
    output_status.phase = OUTPUT_SKIPPING;
    output_phase_changed();
}

void output_start_at(uint32_t at_ms) {
    // The time on the full clock: the nearest one whose low 32 bits are `at_ms`.
    uint64_t now_us = clock_us();
    uint64_t now_ms = now_us / 1000;
    int32_t ahead = static_cast<int32_t>(at_ms - static_cast<uint32_t>(now_ms));
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    o.phase = at_ms ? OUTPUT_START_AT : OUTPUT_PLAYING;
    o.phase_arg = at_ms;
    o.start_at_us = (now_ms + static_cast<uint64_t>(static_cast<int64_t>(ahead))) * 1000;
    output_phase_changed();
}

void output_track_settings(const OutputTrackSettings &s) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    o.start_threshold = s.start_threshold;
    o.replay_gain_next = s.replay_gain;
    o.fade_mode = s.fade_mode;
    o.fade_seconds = s.fade_seconds;
    o.invert = s.invert;
    LOGD("set fade mode: %u", static_cast<unsigned>(o.fade_mode));
}

OutputPassReport output_status_pass(uint32_t now_ms, const OutputPassFacts &f) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    OutputPassReport r;
    r.fill = ring_used(outputbuf);
    r.capacity = outputbuf.size;
    r.rate = o.rate_now;
    r.frames_played = o.frames_played_snapshot;
    r.device_frames = o.backend && o.backend->delay ? o.backend->delay() : 0;
    r.updated_ms = o.updated_ms;
    r.track_start_ms = o.track_start_ms;
    if (o.track_begun) {
        o.track_begun = false;
        r.track_begun = true;
    }
    if (f.start && (o.phase == OUTPUT_IDLE || o.phase == OUTPUT_OFF)) o.phase = OUTPUT_FILLING;
    // A track shorter than the start threshold: nothing more will come,
    // so play what is buffered instead of waiting for the threshold.
    if (o.phase == OUTPUT_FILLING && f.over_before_threshold) {
        LOGD("stream over before start threshold, playing %u buffered frames", r.fill / FRAME_BYTES);
        o.phase = OUTPUT_PLAYING;
    }
    if (o.phase == OUTPUT_PLAYING && f.watch_underrun && r.fill == 0 && f.over) {
        LOGD("output underrun");
        r.underrun = true;
        o.phase = OUTPUT_IDLE;
        o.idle_since_ms = now_ms;
    }
    r.ran_dry = o.phase == OUTPUT_PLAYING && r.fill == 0 && f.stream_http;
    if (o.phase == OUTPUT_IDLE && o.idle_timeout_ms && now_ms - o.idle_since_ms > o.idle_timeout_ms) {
        o.phase = OUTPUT_OFF;
        LOGD("output timeout");
    }
    r.playing = o.phase == OUTPUT_PLAYING;
    output_phase_changed();
    return r;
}

void output_enable(bool on) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    if (!on && o.phase != OUTPUT_OFF) {
        o.phase = OUTPUT_OFF;
    } else if (on && o.phase == OUTPUT_OFF && !o.idle_timeout_ms) {
        o.phase = OUTPUT_IDLE;
        o.idle_since_ms = clock_ms();
    }
    output_phase_changed();
}

void output_init_common(LogLevel level, const char *device_name, uint32_t buffer_bytes,
                        const uint32_t rates[MAX_SUPPORTED_RATES], uint32_t idle_timeout_ms) {
    loglevel_output = level;
    buffer_bytes -= buffer_bytes % FRAME_BYTES;
    LOGD("outputbuf size: %u", buffer_bytes);

    ring_init(outputbuf, buffer_bytes);
    if (!outputbuf.data) {
        LOGE("unable to malloc output buffer");
        LOGE("try: a smaller output buffer with -b <stream>:<output> (sizes in KB)");
        exit_startup_failure();
    }
    silencebuf = new (std::nothrow) uint8_t[SILENCE_BYTES]();
    if (!silencebuf) {
        LOGE("unable to malloc silence buffer");
        LOGE(HINT_RESOURCES);
        exit_startup_failure();
    }
    silencebuf_dsd = new (std::nothrow) uint8_t[SILENCE_BYTES];
    if (!silencebuf_dsd) {
        LOGE("unable to malloc silence dsd buffer");
        LOGE(HINT_RESOURCES);
        exit_startup_failure();
    }
    dsd_silence(silencebuf_dsd, SILENCE_FRAMES);

    LOGD("idle timeout: %u", idle_timeout_ms);
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        OutputStatus &o = output_status;
        o.phase = idle_timeout_ms ? OUTPUT_OFF : OUTPUT_IDLE;
        o.device_name = device_name;
        o.fade_state = FADE_IDLE;
        o.invert = false;
        o.open_failed = false;
        o.idle_timeout_ms = idle_timeout_ms;
    }

    const bool user_rates = rates[0] != 0;
    uint32_t found[MAX_SUPPORTED_RATES];
    if (device_name[0] == '-') {
        std::memcpy(found, rates, sizeof found);
    } else {
        // The probe fills the list itself; start from the current one.
        const OutputBackend *b;
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            std::memcpy(found, output_status.supported_rates, sizeof found);
            b = output_status.backend;
        }
        if (!b || !b->probe || !b->probe(device_name, found, user_rates)) {
            LOGE("unable to open output device: %s", device_name);
            LOGE("try: list the devices with -l and choose one with -o <name>, or use -o - for standard output");
            exit_startup_failure();
        }
        if (user_rates) std::memcpy(found, rates, sizeof found);
    }

    std::lock_guard<std::mutex> g(outputbuf.lock);
    OutputStatus &o = output_status;
    std::memcpy(o.supported_rates, found, sizeof found);
    o.default_rate = o.supported_rates[0];
    for (uint32_t r : o.supported_rates)
        if (r == 44100) o.default_rate = 44100;
    o.rate_now = o.default_rate;

    char text[MAX_SUPPORTED_RATES * 12 + 1] = "";
    size_t len = 0;
    for (uint32_t r : o.supported_rates) {
        if (!r) break;
        len += std::snprintf(text + len, sizeof text - len, "%d ", static_cast<int>(r));
    }
    LOGI("supported rates: %s", text);
}

void output_free_common() {
    ring_destroy(outputbuf);
    delete[] silencebuf;
    delete[] silencebuf_dsd;
    silencebuf = silencebuf_dsd = nullptr;
}

// The backends, in the table's order.
static const OutputBackend *const BACKENDS[] = {
#define QUORVEL_OUTPUT(record) &(record),
#include "output/output_table.h"
#undef QUORVEL_OUTPUT
};

// The backend that plays, from output_open to output_close.
static const OutputBackend *opened = nullptr;

void output_open(const OutputOptions &opts) {
    for (const OutputBackend *b : BACKENDS) {
        if (b->device && std::strcmp(b->device, opts.device) != 0) continue;
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            // Every field to zero, the volume included: the server sets it.
            static_assert(std::is_trivially_copyable_v<OutputStatus>);
            std::memset(static_cast<void *>(&output_status), 0, sizeof output_status);
            output_status.backend = b;
        }
        opened = b;
        b->open(opts);
        return;
    }
    LOGE("no output for %s", opts.device);
    exit_startup_failure();
}

void output_close() {
    if (opened) opened->close();
    opened = nullptr;
}

void list_devices() {
    for (const OutputBackend *b : BACKENDS)
        if (b->list) b->list();
}
