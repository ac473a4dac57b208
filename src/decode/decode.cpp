// Decode thread and codec registry: picks a codec per stream and runs its
// decode steps whenever there is input to read and room to write.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "control/control_api.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "decode/codec_io.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "process/process_api.h"
#include "stream/stream_api.h"

static LogLevel &loglevel = loglevel_decode;

DecodeStatus decode_status;
CodecEntry *codecs[MAX_CODECS];
CodecEntry *codec;

static int priorities[MAX_CODECS];
static bool running;
static Thread decode_thread_handle;

constexpr size_t DECODE_STACK = 128 * 1024;

// The idle thread waits on this event with no time-out: whoever lifts the
// condition it waits for signals it (input, room, a released decoder, the
// output reaching a pending track start, close).
static WakeEvent decode_wake;
// The thread waits until streambuf holds more bytes / outputbuf more room
// than this; NOT_WAITING when it does not wait for that.
constexpr int64_t NOT_WAITING = -1;
static std::atomic<int64_t> input_wanted{NOT_WAITING};
static std::atomic<int64_t> room_wanted{NOT_WAITING};

void decode_wake_thread() { event_signal(decode_wake); }

// The thread of the steps: the last step asked to idle, and for more input
// than this (NOT_WAITING: only for a wake-up).
static bool step_waits = false;
static int64_t step_wants_input = NOT_WAITING;

void decode_step_waits(uint32_t input_bytes) {
    step_waits = true;
    step_wants_input = input_bytes ? input_bytes : NOT_WAITING;
}

bool decode_step_wait_taken(int64_t *input_bytes) {
    bool was = step_waits;
    if (input_bytes) *input_bytes = step_wants_input;
    step_waits = false;
    step_wants_input = NOT_WAITING;
    return was;
}

static void wake_when_past(std::atomic<int64_t> &wanted, uint32_t have) {
    int64_t want = wanted.load(std::memory_order_relaxed);
    if (want != NOT_WAITING && have > want) {
        wanted.store(NOT_WAITING, std::memory_order_relaxed);
        event_signal(decode_wake);
    }
}

void decode_input_arrived(uint32_t used) { wake_when_past(input_wanted, used); }

void decode_room_freed(uint32_t space) { wake_when_past(room_wanted, space); }

// The codecs built into this program, one field per row of the registry.
// Each codec's source enables itself with one line in built_in() below.
struct BuiltIn {
    CodecEntry *(*dsd)() = nullptr;
    CodecEntry *(*ff)(const char *name) = nullptr;  // wma and alac
    CodecEntry *(*aac)() = nullptr;
    CodecEntry *(*ogg)() = nullptr;
    CodecEntry *(*ops)() = nullptr;
    CodecEntry *(*flac)() = nullptr;
    CodecEntry *(*pcm)() = nullptr;
    CodecEntry *(*mad)() = nullptr;
    CodecEntry *(*mpg)() = nullptr;
};

static BuiltIn built_in() {
    BuiltIn b;
    // ---- codec registrations: one line per codec present in the tree ----
    b.pcm = register_pcm;
    b.flac = register_flac;
#ifndef QUORVEL_NO_MAD
    b.mad = register_mad;
#endif
    b.mpg = register_mpg;
    b.ff = register_ff;
    b.dsd = register_dsd;
    b.aac = register_faad;
    b.ogg = register_vorbis;
    b.ops = register_opus;
    // ---- end of codec registrations ----
    return b;
}

bool codec_built_in(const char *name) {
    BuiltIn b = built_in();
    if (!std::strcmp(name, "dsd")) return b.dsd;
    if (!std::strcmp(name, "alac") || !std::strcmp(name, "wma")) return b.ff;
    if (!std::strcmp(name, "aac")) return b.aac;
    if (!std::strcmp(name, "ogg")) return b.ogg;
    if (!std::strcmp(name, "ops")) return b.ops;
    if (!std::strcmp(name, "flac")) return b.flac;
    if (!std::strcmp(name, "pcm")) return b.pcm;
    if (!std::strcmp(name, "mad")) return b.mad;
    if (!std::strcmp(name, "mpg")) return b.mpg;
    return false;
}

// Keeps the slots in ascending priority; equal priorities stay in the
// order of registration.
static void sort_codecs(int priority, CodecEntry *entry) {
    for (int i = 0; i < MAX_CODECS && entry; i++) {
        if (!codecs[i]) {
            codecs[i] = entry;
            priorities[i] = priority;
            return;
        }
        if (priorities[i] > priority) {
            std::swap(codecs[i], entry);
            std::swap(priorities[i], priority);
        }
    }
}

static bool occurs(const char *text, const char *name) { return text && std::strstr(text, name); }

static int position(const char *include, const char *name) {
    if (!include) return 0;
    const char *at = std::strstr(include, name);
    return at ? static_cast<int>(at - include) : 0;
}

// A row is taken when none of its names is excluded and, with an included
// text, one of them is included; the priority is the first included name's.
static bool taken(const char *include, const char *exclude, const char *name, const char *alias, int *priority) {
    if (occurs(exclude, name) || (alias && occurs(exclude, alias))) return false;
    if (!include) {
        *priority = 0;
        return true;
    }
    if (occurs(include, name)) {
        *priority = position(include, name);
        return true;
    }
    if (alias && occurs(include, alias)) {
        *priority = position(include, alias);
        return true;
    }
    return false;
}

static void add(CodecEntry *(*reg)(), int priority) {
    if (reg) sort_codecs(priority, reg());
}

void build_registry(const char *include, const char *exclude) {
    for (int i = 0; i < MAX_CODECS; i++) {
        codecs[i] = nullptr;
        priorities[i] = 0;
    }
    if (!exclude) exclude = "";
    BuiltIn b = built_in();
    int p = 0;
    if (taken(include, exclude, "dsd", nullptr, &p)) add(b.dsd, p);
    if (taken(include, exclude, "alac", nullptr, &p) && b.ff) sort_codecs(p, b.ff("alac"));
    if (taken(include, exclude, "wma", nullptr, &p) && b.ff) sort_codecs(p, b.ff("wma"));
    if (taken(include, exclude, "aac", nullptr, &p)) add(b.aac, p);
    if (taken(include, exclude, "ogg", nullptr, &p)) add(b.ogg, p);
    if (taken(include, exclude, "ops", nullptr, &p)) add(b.ops, p);
    if (taken(include, exclude, "flac", nullptr, &p)) add(b.flac, p);
    if (taken(include, exclude, "pcm", nullptr, &p)) add(b.pcm, p);
    // One MP3 codec at most: mad unless it is ruled out, then mpg123.
    if (taken(include, exclude, "mp3", "mad", &p))
        add(b.mad, p);
    else if (taken(include, exclude, "mp3", "mpg", &p))
        add(b.mpg, p);
}

const char *const CODEC_NAMES[] = {"flac", "pcm", "mp3", "ogg", "aac", "wma", "alac", "ops", "dsd", "mad", "mpg", nullptr};

bool codecs_left(const char *include, const char *exclude) {
    if (!exclude) exclude = "";
    static const struct {
        const char *name, *alias;
    } rows[] = {{"dsd", nullptr}, {"alac", nullptr}, {"wma", nullptr}, {"aac", nullptr},  {"ogg", nullptr},
                {"ops", nullptr}, {"flac", nullptr}, {"pcm", nullptr}, {"mp3", "mad"}, {"mp3", "mpg"}};
    int unused = 0;
    for (const auto &r : rows)
        if (taken(include, exclude, r.name, r.alias, &unused)) return true;
    return false;
}

// The decode thread's wait inside a step (codec_io.h): the decode lock,
// held by `context`, is released while it waits. Arriving input, the
// stream's end, a cancel and close all signal the event.
static bool wait_in_step(void *context, uint32_t have) {
    auto &lock = *static_cast<std::unique_lock<std::mutex> *>(context);
    input_wanted.store(have, std::memory_order_relaxed);
    bool ready;
    {
        // Input that came before input_wanted was set is not signalled.
        std::lock_guard<std::mutex> g(streambuf.lock);
        ready = ring_used(streambuf) > have || stream_status.state <= STREAM_DISCONNECTED;
    }
    if (!ready) {
        lock.unlock();
        event_wait(decode_wake, -1);
        lock.lock();
    }
    input_wanted.store(NOT_WAITING, std::memory_order_relaxed);
    return running;
}

static void *decode_thread(void *) {
    for (;;) {
        uint32_t bytes, space, quarter;
        bool ended;
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            bytes = ring_used(streambuf);
            ended = stream_status.state <= STREAM_DISCONNECTED;
            stream_room_freed();  // the last step may have made room
        }
        // The output keeps one track start. A new track must not begin while
        // the previous one's first frame is still ahead in the buffer: its
        // start (and with it its rate, gain and report) would be lost.
        bool start_pending;
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            space = ring_space(outputbuf);
            quarter = outputbuf.size / 4;
            start_pending = output_status.track_start && output_status.track_start != outputbuf.write_pos;
            output_phase_changed();  // the last step may have buffered enough to start
        }

        bool stepped = false;
        std::optional<uint32_t> wait_input, wait_room;
        {
            std::unique_lock<std::mutex> g(decode_status.mutex);
            if (!running) break;
            if (decode_status.state == DECODE_ACTIVE && codec && !(decode_status.new_stream && start_pending)) {
                LOGSD("streambuf bytes: %u outputbuf space: %u", bytes, space);
                uint32_t needed =
                    decode_status.direct ? codec->min_space : process_status.max_out_frames * FRAME_BYTES;
                if (space > needed && (bytes > codec->min_read_bytes || ended)) {
                    stepped = true;
                    DecodePhase phase;
                    // A cancelled step belongs to a stream that is gone.
                    if (!decode_run_step(codec, StepWait{wait_in_step, &g}, &phase)) {
                        decode_step_wait_taken();
                        continue;
                    }
                    decode_status.state = phase;
                    if (!decode_status.direct) {
                        if (process_status.in_frames) process_samples();
                        if (decode_status.state == DECODE_DONE) process_drain();
                    }
                    if (decode_status.state != DECODE_ACTIVE) {
                        LOGI("decode %s", decode_status.state == DECODE_DONE ? "complete" : "error");
                        {
                            std::lock_guard<std::mutex> o(outputbuf.lock);
                            if (output_status.fade_mode != FADE_MODE_NONE) checkfade(false);
                        }
                        wake_controller();
                    }
                } else if (space > needed) {
                    wait_input = codec->min_read_bytes;
                } else {
                    // Woken once a quarter of outputbuf is free, not for every
                    // chunk the output takes: fewer, longer runs of steps.
                    wait_room = std::max(needed, quarter);
                }
            }
        }
        if (stepped) output_frames_arrived();
        int64_t step_input;
        if (decode_step_wait_taken(&step_input)) {
            if (step_input != NOT_WAITING) wait_input = static_cast<uint32_t>(step_input);
        } else if (stepped) {
            continue;
        }
        if (wait_input) {
            input_wanted.store(*wait_input, std::memory_order_relaxed);
            // Input that came after the check above is not signalled again.
            std::lock_guard<std::mutex> g(streambuf.lock);
            if (ring_used(streambuf) > *wait_input || stream_status.state <= STREAM_DISCONNECTED) {
                input_wanted.store(NOT_WAITING, std::memory_order_relaxed);
                continue;
            }
        }
        if (wait_room) {
            room_wanted.store(*wait_room, std::memory_order_relaxed);
            std::lock_guard<std::mutex> g(outputbuf.lock);
            if (ring_space(outputbuf) > *wait_room) {
                room_wanted.store(NOT_WAITING, std::memory_order_relaxed);
                continue;
            }
        }
        event_wait(decode_wake, -1);
        input_wanted.store(NOT_WAITING, std::memory_order_relaxed);
        room_wanted.store(NOT_WAITING, std::memory_order_relaxed);
    }
    return nullptr;
}

void decode_init(LogLevel level, const char *include_codecs, const char *exclude_codecs) {
    loglevel = level;
    LOGI("init decode");
    build_registry(include_codecs, exclude_codecs);
    LOGD("include codecs: %s exclude codecs: %s", include_codecs ? include_codecs : "",
         exclude_codecs ? exclude_codecs : "");
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        decode_status.new_stream = true;
        decode_status.state = DECODE_IDLE;
        decode_status.direct = true;
        decode_status.process = false;
        running = true;
    }
    if (!event_valid(decode_wake)) event_create(decode_wake);  // without it the idle wait polls
    if (!thread_start(decode_thread_handle, decode_thread, nullptr, DECODE_STACK)) {
        LOGE("unable to start decode thread");
        std::lock_guard<std::mutex> g(decode_status.mutex);
        running = false;
    }
}

void decode_close() {
    LOGI("close decode");
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        running = false;
    }
    event_signal(decode_wake);
    // The thread may be inside a step using the codec: let it leave first.
    thread_join(decode_thread_handle);
    std::lock_guard<std::mutex> g(decode_status.mutex);
    if (codec) codec->close();
    codec = nullptr;
    // A track being resampled still holds its resampler and buffers.
    if (decode_status.process) process_close();
}

void decode_flush() {
    LOGI("decode flush");
    std::unique_lock<std::mutex> g(decode_status.mutex);
    decode_settle_step(g);
    decode_status.state = DECODE_IDLE;
    if (!decode_status.direct) process_flush();
}

void codec_open(uint8_t format, uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness) {
    LOGI("codec open: '%c'", format);
    std::unique_lock<std::mutex> g(decode_status.mutex);
    decode_settle_step(g);
    decode_status.new_stream = true;
    decode_status.state = DECODE_IDLE;
    decode_status.direct = true;

    CodecEntry *found = nullptr;
    for (int i = 0; i < MAX_CODECS && !found; i++) {
        if (codecs[i] && codecs[i]->id == format) found = codecs[i];
    }
    if (!found) {
        g.unlock();
        LOGE("codec not found");
        return;
    }
    if (codec && codec != found) {
        LOGI("closing codec: '%c'", codec->id);
        codec->close();
    }
    codec = found;
    codec->open(size, rate, channels, endianness);
    decode_status.state = DECODE_READY;
}

uint32_t decode_newstream(uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES]) {
    if (!decode_status.process) return rate;
    // The processing stage may allocate: not under the output lock.
    outputbuf.lock.unlock();
    uint32_t out = process_newstream(&decode_status.direct, rate, supported_rates);
    outputbuf.lock.lock();
    return out;
}
