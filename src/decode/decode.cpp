// Decode thread and codec registry: picks a codec per stream and runs its
// decode steps whenever there is input to read and room to write.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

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
CodecEntry *codec_registry[MAX_CODECS];
CodecEntry *current_codec;

constexpr size_t DECODE_STACK = 128 * 1024;
constexpr int64_t NOT_WAITING = -1;

namespace {
// The decoder's own state: the codecs it registered and its thread.
struct Decoder {
    // The registered codecs in the order they registered; codec_registry[]
    // points at them in the order of priority.
    CodecPtr registered[MAX_CODECS];
    int priorities[MAX_CODECS] = {};
    bool running = false;
    DecodeListener listener;
    Thread thread;
    // The idle thread waits on this event with no time-out: whoever lifts the
    // condition it waits for signals it (input, room, a released decoder, the
    // output reaching a pending track start, close).
    WakeEvent wake;
    // The thread waits until streambuf holds more bytes / outputbuf more room
    // than this; NOT_WAITING when it does not wait for that.
    std::atomic<int64_t> input_wanted{NOT_WAITING};
    std::atomic<int64_t> room_wanted{NOT_WAITING};
    // The thread of the steps: the last step asked to idle, and for more
    // input than this (NOT_WAITING: only for a wake-up).
    bool step_waits = false;
    int64_t step_wants_input = NOT_WAITING;
};
constinit Decoder decoder;
}  // namespace

void decode_wake_thread() { event_signal(decoder.wake); }

void decode_step_waits(uint32_t input_bytes) {
    decoder.step_waits = true;
    decoder.step_wants_input = input_bytes ? input_bytes : NOT_WAITING;
}

bool decode_step_wait_taken(int64_t *input_bytes) {
    bool was = decoder.step_waits;
    if (input_bytes) *input_bytes = decoder.step_wants_input;
    decoder.step_waits = false;
    decoder.step_wants_input = NOT_WAITING;
    return was;
}

static void wake_when_past(std::atomic<int64_t> &wanted, uint32_t have) {
    int64_t want = wanted.load(std::memory_order_relaxed);
    if (want != NOT_WAITING && have > want) {
        wanted.store(NOT_WAITING, std::memory_order_relaxed);
        event_signal(decoder.wake);
    }
}

void decode_input_arrived(uint32_t used) { wake_when_past(decoder.input_wanted, used); }

void decode_room_freed(uint32_t space) { wake_when_past(decoder.room_wanted, space); }

// Each row declares its codec's registration...
#define QUORVEL_CODEC(letter, name, alias, listed, fallback, reg) CodecPtr reg();
#define QUORVEL_CODEC_NOT_BUILT(letter, name, alias, listed, fallback)
#include "decode/codec_table.h"
#undef QUORVEL_CODEC
#undef QUORVEL_CODEC_NOT_BUILT

// ...and is one row here.
constexpr CodecRow CODEC_TABLE[] = {
#define QUORVEL_CODEC(letter, name, alias, listed, fallback, reg) {letter, name, alias, listed, fallback, reg},
#define QUORVEL_CODEC_NOT_BUILT(letter, name, alias, listed, fallback) {letter, name, alias, listed, fallback, nullptr},
#include "decode/codec_table.h"
#undef QUORVEL_CODEC
#undef QUORVEL_CODEC_NOT_BUILT
};
constexpr size_t CODEC_ROWS = sizeof CODEC_TABLE / sizeof CODEC_TABLE[0];
static_assert(CODEC_ROWS == MAX_CODECS, "the registry holds every row");

CodecPtr codec_register(const char *name) {
    for (const CodecRow &r : CODEC_TABLE)
        if (r.reg && (!std::strcmp(name, r.name) || (r.alias && !std::strcmp(name, r.alias)))) return r.reg();
    return nullptr;
}

bool codec_built_in(const char *name) {
    for (const CodecRow &r : CODEC_TABLE)
        if (r.reg && (!std::strcmp(name, r.name) || (r.alias && !std::strcmp(name, r.alias)))) return true;
    return false;
}

char codec_letter(const char *name) {
    for (const CodecRow &r : CODEC_TABLE)
        if (!std::strcmp(name, r.name) || (r.alias && !std::strcmp(name, r.alias))) return r.letter;
    return 0;
}

namespace {
// The names in the usage text's order, each once, then the aliases.
struct Names {
    const char *list[2 * CODEC_ROWS + 1] = {};
    std::string text;
    std::string usage;
    Names() {
        size_t n = 0;
        std::string chosen;
        for (int place = 0; place < static_cast<int>(CODEC_ROWS); place++)
            for (const CodecRow &r : CODEC_TABLE)
                if (r.listed == place && (n == 0 || std::strcmp(list[n - 1], r.name) != 0)) list[n++] = r.name;
        text = usage = join(list, n);
        size_t first_alias = n;
        for (int place = 0; place < static_cast<int>(CODEC_ROWS); place++)
            for (const CodecRow &r : CODEC_TABLE)
                if (r.listed == place && r.alias) {
                    list[n++] = r.alias;
                    chosen = r.name;
                }
        if (n > first_alias) {
            text += "," + join(list + first_alias, n - first_alias);
            usage += " (" + join(list + first_alias, n - first_alias) + " for specific " + chosen + " codec)";
        }
    }
    static std::string join(const char *const *names, size_t n) {
        std::string t;
        for (size_t i = 0; i < n; i++) t += (i ? "," : "") + std::string(names[i]);
        return t;
    }
};
const Names &names() {
    static const Names n;
    return n;
}
}  // namespace

const char *const *codec_names() { return names().list; }
const char *codec_names_text() { return names().text.c_str(); }
const char *codec_usage_names() { return names().usage.c_str(); }

// Keeps the slots in ascending priority; equal priorities stay in the
// order of registration.
static void sort_codecs(int priority, CodecEntry *entry) {
    for (int i = 0; i < MAX_CODECS && entry; i++) {
        if (!codec_registry[i]) {
            codec_registry[i] = entry;
            decoder.priorities[i] = priority;
            return;
        }
        if (decoder.priorities[i] > priority) {
            std::swap(codec_registry[i], entry);
            std::swap(decoder.priorities[i], priority);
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

void build_registry_from(const CodecRow *rows, size_t n, const char *include, const char *exclude) {
    for (int i = 0; i < MAX_CODECS; i++) {
        if (current_codec && current_codec == decoder.registered[i].get()) {
            current_codec->close();
            current_codec = nullptr;
        }
        codec_registry[i] = nullptr;
        decoder.priorities[i] = 0;
        decoder.registered[i].reset();
    }
    if (!exclude) exclude = "";
    // A fallback stands in for the row before when that one registered
    // nothing: not taken, or not built into this program.
    bool before = false;
    size_t made = 0;
    for (const CodecRow *r = rows; r < rows + n && made < MAX_CODECS; r++) {
        int p = 0;
        bool t = !(r->fallback && before) && taken(include, exclude, r->name, r->alias, &p);
        if (t && r->reg && (decoder.registered[made] = r->reg())) sort_codecs(p, decoder.registered[made++].get());
        before = t && r->reg;
    }
}

void build_registry(const char *include, const char *exclude) {
    build_registry_from(CODEC_TABLE, CODEC_ROWS, include, exclude);
}

bool codecs_left(const char *include, const char *exclude) {
    if (!exclude) exclude = "";
    int unused = 0;
    for (const CodecRow &r : CODEC_TABLE)
        if (r.reg && taken(include, exclude, r.name, r.alias, &unused)) return true;
    return false;
}

// The decode thread's wait inside a step (codec_io.h): the decode lock,
// held by `context`, is released while it waits. Arriving input, the
// stream's end, a cancel and close all signal the event.
static bool wait_in_step(void *context, uint32_t have) {
    auto &lock = *static_cast<std::unique_lock<std::mutex> *>(context);
    decoder.input_wanted.store(have, std::memory_order_relaxed);
    bool ready;
    {
        // Input that came before input_wanted was set is not signalled.
        std::lock_guard<std::mutex> g(streambuf.lock);
        ready = ring_used(streambuf) > have || stream_status.state <= STREAM_DISCONNECTED;
    }
    if (!ready) {
        lock.unlock();
        event_wait(decoder.wake, -1);
        lock.lock();
    }
    decoder.input_wanted.store(NOT_WAITING, std::memory_order_relaxed);
    return decoder.running;
}

static void *decode_thread(void *) {
    for (;;) {
        // Its wait is short, and back-to-back steps would keep it waiting.
        if (codec_input_urgent()) {
            std::this_thread::yield();
            continue;
        }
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
            if (!decoder.running) break;
            // Whoever asked for a cancel is about to take the lock: leave it to them.
            if (codec_cancel_asked()) {
                g.unlock();
                std::this_thread::yield();
                continue;
            }
            if (decode_status.state == DECODE_ACTIVE && current_codec && !(decode_status.new_stream && start_pending)) {
                LOGSD("streambuf bytes: %u outputbuf space: %u", bytes, space);
                uint32_t needed =
                    decode_status.direct ? current_codec->min_space : process_status.max_out_frames * FRAME_BYTES;
                if (space > needed && (bytes > current_codec->min_read_bytes || ended)) {
                    stepped = true;
                    DecodePhase phase;
                    // A cancelled step belongs to a stream that is gone.
                    if (!decode_run_step(current_codec, StepWait{wait_in_step, &g}, &phase)) {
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
                        if (decoder.listener.ended) decoder.listener.ended();
                    }
                } else if (space > needed) {
                    wait_input = current_codec->min_read_bytes;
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
            decoder.input_wanted.store(*wait_input, std::memory_order_relaxed);
            // Input that came after the check above is not signalled again.
            std::lock_guard<std::mutex> g(streambuf.lock);
            if (ring_used(streambuf) > *wait_input || stream_status.state <= STREAM_DISCONNECTED) {
                decoder.input_wanted.store(NOT_WAITING, std::memory_order_relaxed);
                continue;
            }
        }
        if (wait_room) {
            decoder.room_wanted.store(*wait_room, std::memory_order_relaxed);
            std::lock_guard<std::mutex> g(outputbuf.lock);
            if (ring_space(outputbuf) > *wait_room) {
                decoder.room_wanted.store(NOT_WAITING, std::memory_order_relaxed);
                continue;
            }
        }
        event_wait(decoder.wake, -1);
        decoder.input_wanted.store(NOT_WAITING, std::memory_order_relaxed);
        decoder.room_wanted.store(NOT_WAITING, std::memory_order_relaxed);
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
        decoder.running = true;
    }
    if (!event_valid(decoder.wake)) event_create(decoder.wake);  // without it the idle wait polls
    if (!thread_start(decoder.thread, decode_thread, nullptr, DECODE_STACK, "decode")) {
        LOGE("unable to start decode thread");
        std::lock_guard<std::mutex> g(decode_status.mutex);
        decoder.running = false;
    }
}

void decode_set_listener(const DecodeListener &l) { decoder.listener = l; }

void decode_enable_process() {
    std::lock_guard<std::mutex> g(decode_status.mutex);
    decode_status.process = true;
}

void decode_close() {
    LOGI("close decode");
    codec_ask_cancel(true);
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        decoder.running = false;
    }
    event_signal(decoder.wake);
    // The thread may be inside a step using the codec: let it leave first.
    thread_join(decoder.thread);
    codec_ask_cancel(false);
    std::lock_guard<std::mutex> g(decode_status.mutex);
    if (current_codec) current_codec->close();
    current_codec = nullptr;
    // A track being resampled still holds its resampler and buffers.
    if (decode_status.process) process_close();
}

// The decode lock, taken from a running step without waiting for its end:
// the step is asked to stop reading first, then settled.
static std::unique_lock<std::mutex> settled_decoder() {
    codec_ask_cancel(true);
    std::unique_lock<std::mutex> g(decode_status.mutex);
    decode_settle_step(g);
    codec_ask_cancel(false);
    return g;
}

void decode_flush() {
    LOGI("decode flush");
    std::unique_lock<std::mutex> g = settled_decoder();
    decode_status.state = DECODE_IDLE;
    if (!decode_status.direct) process_flush();
}

void codec_open(uint8_t format, uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness) {
    LOGI("codec open: '%c'", format);
    std::unique_lock<std::mutex> g = settled_decoder();
    codec_input_reset();
    decode_status.new_stream = true;
    decode_status.state = DECODE_IDLE;
    decode_status.direct = true;

    CodecEntry *found = nullptr;
    for (int i = 0; i < MAX_CODECS && !found; i++) {
        if (codec_registry[i] && static_cast<uint8_t>(codec_registry[i]->id) == format) found = codec_registry[i];
    }
    if (!found) {
        g.unlock();
        LOGE("codec not found");
        return;
    }
    if (current_codec && current_codec != found) {
        LOGI("closing codec: '%c'", current_codec->id);
        current_codec->close();
    }
    current_codec = found;
    current_codec->open(size, rate, channels, endianness);
    decode_status.state = DECODE_READY;
}

uint32_t decode_newstream(uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES]) {
    if (!decode_status.process) return rate;
    // The processing stage may allocate: not under the output lock.
    outputbuf.lock.unlock();
    uint32_t out = process_newstream(&decode_status.direct, rate, supported_rates,
                                     current_codec ? current_codec->min_space / FRAME_BYTES : 0);
    outputbuf.lock.lock();
    return out;
}
