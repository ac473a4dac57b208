// The decoder's records, entry points and codec registrations (decode/).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "core/log.h"
#include "output/output_api.h"

enum DecodePhase : int32_t {
    DECODE_IDLE = 0,
    DECODE_READY = 1,
    DECODE_ACTIVE = 2,
    DECODE_DONE = 3,
    DECODE_FAILED = 4,
};

// Guarded by mutex (the decode lock), but for `state`: the status pass reads
// and moves it on without the lock, which a step holds for as long as it runs.
struct DecodeStatus {
    std::atomic<DecodePhase> state{DECODE_IDLE};
    bool new_stream = true;
    std::mutex mutex;
    bool direct = true;
    bool process = false;
};
extern DecodeStatus decode_status;

// Input a codec takes without finding a frame before it gives up with an
// error: a stream of garbage would otherwise keep a core busy for as long as
// it lasts. Length-prefixed headers and tags (cover art can be megabytes)
// do not count.
constexpr uint32_t CODEC_NO_FRAME_LIMIT = 4u << 20;
// Input of any codec, headers, boxes and tags included, taken from streambuf
// without a frame: past it the step fails whatever the codec makes of it.
// Far above any real header, cover art included.
constexpr uint64_t CODEC_GARBAGE_LIMIT = 64u << 20;

// A codec's operations: one constant record per codec, each operation on
// the state its registration made.
struct CodecOps {
    void (*open)(void *state, uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness);
    void (*close)(void *state);
    DecodePhase (*decode)(void *state);
    void (*destroy)(void *state);  // frees the state with its entry; nullptr: nothing to free
};

// A registered codec: what the server is told of it, what a step needs, and
// its operations bound to the state it owns.
struct CodecEntry {
    char id = 0;
    const char *types = nullptr;
    uint32_t min_read_bytes = 0;
    uint32_t min_space = 0;
    const CodecOps *ops = nullptr;
    void *state = nullptr;

    CodecEntry(char id, const char *types, uint32_t min_read_bytes, uint32_t min_space, const CodecOps *ops,
               void *state)
        : id(id), types(types), min_read_bytes(min_read_bytes), min_space(min_space), ops(ops), state(state) {}
    CodecEntry(const CodecEntry &) = delete;
    CodecEntry &operator=(const CodecEntry &) = delete;
    ~CodecEntry() {
        if (ops && ops->destroy) ops->destroy(state);
    }
    void open(uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness) const {
        ops->open(state, size, rate, channels, endianness);
    }
    void close() const { ops->close(state); }
    DecodePhase decode() const { return ops->decode(state); }
};
using CodecPtr = std::unique_ptr<CodecEntry>;

// The operations of a codec written on its own state type.
template <typename State, void (*OPEN)(State &, uint8_t, uint8_t, uint8_t, uint8_t), void (*CLOSE)(State &),
          DecodePhase (*DECODE)(State &)>
inline constexpr CodecOps CODEC_OPS = {
    [](void *s, uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness) {
        OPEN(*static_cast<State *>(s), size, rate, channels, endianness);
    },
    [](void *s) { CLOSE(*static_cast<State *>(s)); },
    [](void *s) { return DECODE(*static_cast<State *>(s)); },
    [](void *s) { delete static_cast<State *>(s); },
};

// A codec's entry with a new `State` of its own, or nullptr when memory runs
// out (the codec is then not registered).
template <typename State>
CodecPtr codec_make(char id, const char *types, uint32_t min_read_bytes, uint32_t min_space, const CodecOps &ops,
                    State **made = nullptr) {
    std::unique_ptr<State> state(new (std::nothrow) State());
    if (!state) return nullptr;
    CodecPtr entry(new (std::nothrow) CodecEntry(id, types, min_read_bytes, min_space, &ops, state.get()));
    if (!entry) return nullptr;
    if (made) *made = state.get();
    static_cast<void>(state.release());  // the entry owns it now
    return entry;
}

// What the decoder tells the parts above it, filled in by the program's
// wiring before decode_init; a member left empty does nothing.
struct DecodeListener {
    // Decode thread, decode lock held: the track ended (done or failed).
    void (*ended)() = nullptr;
};
void decode_set_listener(const DecodeListener &listener);

void decode_init(LogLevel level, const char *include_codecs, const char *exclude_codecs);
// The codec names -c and -e know, nullptr after the last: in the order the
// usage text lists them, the names of a specific MP3 codec last.
const char *const *codec_names();
// The same names as one text, "flac,pcm,...".
const char *codec_names_text();
// The names as the usage text lists them: "flac,pcm,... (mad,mpg for
// specific mp3 codec)".
const char *codec_usage_names();
// Whether the -c (nullptr: all) and -e texts leave any codec to register.
bool codecs_left(const char *include_codecs, const char *exclude_codecs);
// After decode_init, once process_init succeeded: tracks whose rate the
// output cannot play go through the processing stage.
void decode_enable_process();
void decode_close();
void decode_flush();
void codec_open(uint8_t format, uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness);
// Called by a codec holding outputbuf.lock; may release and retake it.
uint32_t decode_newstream(uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES]);
// Ends the decode thread's idle wait at once (decoding was released).
void decode_wake_thread();
// Called in a decode step that can only wait for something that wakes the
// decode thread when it comes (the index fetcher), or for more than
// `input_bytes` in streambuf: the thread idles instead of repeating the step
// at once.
void decode_step_waits(uint32_t input_bytes = 0);
// streambuf.lock held, after the stream thread added bytes (`used` now in
// streambuf) or the stream ended (UINT32_MAX): wakes the decode thread when
// it waits for that much input.
void decode_input_arrived(uint32_t used);
// outputbuf.lock held, after frames were taken out of outputbuf (`space` now
// free): wakes the decode thread when it waits for that much room.
void decode_room_freed(uint32_t space);
// The registry in order (nullptr in empty slots), for the hello: a slot for
// each row of the codec table.
#define QUORVEL_CODEC(...) +1            // NOLINT(bugprone-macro-parentheses): one term of the sum below
#define QUORVEL_CODEC_NOT_BUILT(...) +1  // NOLINT(bugprone-macro-parentheses): one term of the sum below
constexpr int MAX_CODECS = 0
#include "decode/codec_table.h"
    ;
#undef QUORVEL_CODEC
#undef QUORVEL_CODEC_NOT_BUILT
extern CodecEntry *codec_registry[MAX_CODECS];
// The current codec, or nullptr (decode lock); the processing stage sizes its
// input buffer from its min_space.
extern CodecEntry *current_codec;

// -W: the PCM codecs registered from then on read network streams for a
// WAV/AIFF header too, and announce "wav".
extern bool pcm_check_header;
