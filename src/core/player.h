// Quorvel: the shared records of all threads, the log macros and the
// entry points by which the subsystems meet.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/platform.h"

#define QUORVEL_VERSION "0.1.0"

// ---------------------------------------------------------------------------
// Logging, clock and utilities (core/log.cpp, core/util.cpp)
// ---------------------------------------------------------------------------

enum LogLevel : int { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_SDEBUG = 4 };

// One level per subsystem, set once at start-up.
extern LogLevel loglevel_plexo;
extern LogLevel loglevel_stream;
extern LogLevel loglevel_decode;
extern LogLevel loglevel_output;

struct LogStamp {
    char text[16];
};
LogStamp log_stamp();
LogStamp format_stamp(const TimeOfDay &t);  // "[hh:mm:ss.mmm]"
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reopens stderr onto the file (append) and echoes the command line when any
// level is info or above. Returns false when the file cannot be opened.
bool log_open_file(const char *path, int argc, char **argv);

// Each source file binds `loglevel` to its subsystem's level:
//   static LogLevel &loglevel = loglevel_stream;
// The arguments are evaluated exactly once whether or not the line is
// printed, so a side effect in them cannot change with the log level.
template <typename... Args>
inline void log_discard(const Args &...) {}
#define LOG_AT(lvl, fmt, ...)                                                                        \
    do {                                                                                             \
        if (loglevel >= (lvl))                                                                       \
            log_line("%s %s:%d " fmt "\n", log_stamp().text, __func__, __LINE__, ##__VA_ARGS__);     \
        else                                                                                         \
            log_discard(0, ##__VA_ARGS__);                                                           \
    } while (0)
#define LOGE(fmt, ...) log_line("%s %s:%d " fmt "\n", log_stamp().text, __func__, __LINE__, ##__VA_ARGS__)
#define LOGW(fmt, ...) LOG_AT(LOG_WARN, fmt, ##__VA_ARGS__)
#define LOGI(fmt, ...) LOG_AT(LOG_INFO, fmt, ##__VA_ARGS__)
#define LOGD(fmt, ...) LOG_AT(LOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOGSD(fmt, ...) LOG_AT(LOG_SDEBUG, fmt, ##__VA_ARGS__)
// Second line of a start-up failure for want of memory or threads: what to try.
#define HINT_RESOURCES "try: the system is short of memory or threads; close other programs or raise the limits (ulimit -v, ulimit -u)"

// Cuts `text` at the first ':'; sets *port from the part after it and *addr
// (network order) from the host part when it resolves. Modifies `text`.
void parse_server_address(char *text, uint32_t *addr, uint16_t *port);
void put_be32(uint8_t *dst, uint32_t v);
void put_be16(uint8_t *dst, uint16_t v);
uint32_t get_be32(const uint8_t *src);
uint16_t get_be16(const uint8_t *src);
// First case-insensitive occurrence of `word` in `text`, or nullptr.
const char *find_caseless(const char *text, const char *word);
// strtok-like with one remembered position, no skipping of separator runs;
// empty tokens come back as nullptr. Main thread, start-up only.
char *next_token(char *text, char sep);

// ---------------------------------------------------------------------------
// Ring buffer (core/ring.cpp)
// ---------------------------------------------------------------------------

struct RingBuffer {
    uint8_t *data = nullptr;
    uint8_t *read_pos = nullptr;
    uint8_t *write_pos = nullptr;
    uint8_t *wrap = nullptr;
    uint32_t size = 0;
    uint32_t base_size = 0;
    std::mutex lock;
    std::unique_ptr<uint8_t[]> storage;  // owns `data`
};

// Allocation used by the ring; tests replace it to simulate exhaustion.
extern uint8_t *(*ring_allocate)(size_t bytes);

void ring_init(RingBuffer &buf, uint32_t size);
void ring_destroy(RingBuffer &buf);
void ring_flush(RingBuffer &buf);
void ring_adjust(RingBuffer &buf, uint32_t modulus);
// The following expect the caller to hold buf.lock.
uint32_t ring_used(const RingBuffer &buf);
uint32_t ring_space(const RingBuffer &buf);
uint32_t ring_cont_read(const RingBuffer &buf);
uint32_t ring_cont_write(const RingBuffer &buf);
void ring_advance_read(RingBuffer &buf, uint32_t by);
void ring_advance_write(RingBuffer &buf, uint32_t by);
void ring_resize(RingBuffer &buf, uint32_t size);

extern RingBuffer streambuf;  // stream thread -> codecs (stream/stream.cpp)
extern RingBuffer outputbuf;  // codecs / processing -> output (output/output.cpp)

// ---------------------------------------------------------------------------
// Stream fetcher (stream/)
// ---------------------------------------------------------------------------

enum StreamPhase : int32_t {
    STREAM_IDLE = 0,
    STREAM_DISCONNECTED = 1,
    STREAM_AWAIT_CONT = 2,
    STREAM_BUFFERING = 3,
    STREAM_FILE = 4,
    STREAM_HTTP = 5,
    STREAM_SEND_REQUEST = 6,
    STREAM_READ_HEADERS = 7,
    STREAM_CONNECTING = 8,     // the stream thread waits for the connect
    STREAM_TLS_HANDSHAKE = 9,  // the stream thread runs the TLS handshake
};

enum DisconnectReason : int32_t {
    DISCONNECT_NORMAL = 0,
    DISCONNECT_LOCAL = 1,
    DISCONNECT_REMOTE = 2,
    DISCONNECT_UNREACHABLE = 3,
};

constexpr uint32_t STREAM_HEADER_SIZE = 4096;

// Guarded by streambuf.lock.
struct StreamStatus {
    StreamPhase state = STREAM_IDLE;
    DisconnectReason disconnect = DISCONNECT_NORMAL;
    char *header = nullptr;  // STREAM_HEADER_SIZE bytes
    uint32_t header_len = 0;
    bool sent_headers = false;
    bool cont_wait = false;
    uint64_t bytes = 0;
    uint32_t threshold = 0;
    uint32_t meta_interval = 0;
    uint32_t meta_next = 0;
    uint32_t meta_left = 0;
    bool meta_send = false;
    bool headers_complete = false;  // a whole response head was read for this stream
};
extern StreamStatus stream_status;
// Guarded by streambuf.lock: the current stream is a local file (set by
// stream_file, cleared by stream_sock), whatever its phase has become since.
extern bool stream_is_file;

void stream_init(LogLevel level, uint32_t stream_buf_size);
void stream_close();
bool stream_disconnect();
// addr in network order, port in network order as it arrives in `strm`.
void stream_sock(uint32_t addr, uint16_t port_net, const char *request, uint32_t len, uint32_t threshold,
                 bool cont_wait);
void stream_file(const char *path, uint32_t len, uint32_t threshold);
// Ends the stream thread's idle wait at once (a new stream, cont, shutdown).
void stream_wake_thread();
// streambuf.lock held, after bytes were taken out of streambuf: wakes the
// stream thread when it waits for room.
void stream_room_freed();

// A second read of the current stream's resource, from `offset` to its end:
// for an MP4 whose index follows the audio. A worker thread fetches it (a
// Range request on a connection of its own, or a read of the local file),
// bounded in size and time; the decode thread asks and polls, never waits.
enum IndexPhase : int32_t {
    INDEX_NONE = 0,      // nothing asked for
    INDEX_PENDING = 1,   // on its way
    INDEX_READY = 2,     // `data` holds the bytes from `offset`
    INDEX_NO_RANGES = 3, // the server does not answer range requests
    INDEX_FAILED = 4,    // `why` says what went wrong
};
struct IndexResult {
    IndexPhase phase = INDEX_NONE;
    const uint8_t *data = nullptr;  // valid until the next stream_index_fetch or _release
    uint32_t len = 0;
    const char *why = "";
};
// Largest index read.
constexpr uint32_t INDEX_LIMIT = 8u << 20;
// streambuf.lock held: replaces any earlier request. The decoder is woken
// (decode_wake_thread) when the result is in.
void stream_index_fetch(uint64_t offset);
IndexResult stream_index_result();
// Drops the request and its bytes.
void stream_index_release();
// Logs at warning level why the track cannot play without the index, and
// what would make it playable.
void stream_index_explain(const IndexResult &r);

// ---------------------------------------------------------------------------
// Output (output/)
// ---------------------------------------------------------------------------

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

// frames, silence, gain_left, gain_right, cross_gain_in, cross_gain_out,
// cross_pos (position in outputbuf or nullptr; the hook advances it).
using WriteHook = int (*)(uint32_t frames, bool silence, int32_t gain_left, int32_t gain_right,
                          int32_t cross_gain_in, int32_t cross_gain_out, uint8_t **cross_pos);

// Guarded by outputbuf.lock.
struct OutputStatus {
    int32_t phase = OUTPUT_IDLE;
    SampleFormat pack_format = S32_LE;
    const char *device_name = nullptr;
    bool track_begun = false;
    bool reopen_request = false;
    uint32_t latency_ms = 0;
    int32_t exclusive_option = -1;
    WriteHook write_hook = nullptr;
    uint32_t min_start_frames = 0;
    uint32_t frames_played = 0;
    uint32_t frames_played_snapshot = 0;
    uint32_t rate_now = 0;
    uint32_t supported_rates[MAX_SUPPORTED_RATES] = {};
    uint32_t default_rate = 0;
    bool open_failed = false;
    uint32_t device_frames = 0;
    uint32_t updated_ms = 0;
    uint32_t track_start_ms = 0;
    int32_t replay_gain_now = 0;
    uint32_t phase_arg = 0;
    uint32_t rate_next = 0;
    uint8_t *track_start = nullptr;
    int32_t gainL = 0x10000;
    int32_t gainR = 0x10000;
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
};
extern OutputStatus output_status;
extern bool user_rates;  // -r listed rates: use them instead of the device's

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

void output_init_stdout(LogLevel level, uint32_t buffer_bytes, const char *format_text,
                        const uint32_t rates[MAX_SUPPORTED_RATES], uint32_t rate_delay_ms);
void output_close_stdout();
// The reader of standard output went away (the writer then called
// stdout_reader_gone, which main points at plexo_stop).
bool output_reader_gone();
extern void (*stdout_reader_gone)();
// Decode thread, after a step that may have added frames to outputbuf: ends
// the standard-output writer's wait for them.
void output_frames_arrived();

void list_devices();
void output_init_pa(LogLevel level, const char *device, uint32_t buffer_bytes, const char *params,
                    const uint32_t rates[MAX_SUPPORTED_RATES], uint32_t rate_delay_ms, uint32_t idle_timeout_ms);
void output_close_pa();
// Before output_init_pa: the device stream stops once the output has been
// idle or off this long (0: never), and starts again when audio is due.
void output_pa_stop_when_idle(uint32_t ms);
// Long enough that a DAC which needs a moment to lock onto a signal is not
// cut at a track join or a short pause; short enough that an idle player
// soon makes no callbacks.
constexpr uint32_t STOP_WHEN_IDLE_DEFAULT_MS = 5000;
void pa_open();  // outputbuf.lock held

// Sample arithmetic (output/pack.cpp)
int32_t gain_mul(int32_t gain, int32_t sample);
int32_t gain_from_fraction(float f);
void apply_gain_in_place(uint32_t frames, int32_t gain_left, int32_t gain_right);
void mix_crossfade(uint32_t frames, int32_t cross_gain_in, int32_t cross_gain_out, uint8_t **cross_pos);
void pack_frames(uint8_t *dst, const uint8_t *src, uint32_t frames, int32_t gain_left, int32_t gain_right,
                 SampleFormat format);

// DSD routines (decode/dsd_convert.cpp)
bool dop_detect(const uint8_t *left_marker, const uint8_t *right_marker, uint32_t stride, uint32_t frames);
void dop_mark(uint8_t *frames_start, uint32_t frames, bool invert);
void dsd_invert(uint8_t *frames_start, uint32_t frames);
void dsd_silence(uint8_t *frames_start, uint32_t frames);
void dsd_init(DsdFormat format, uint32_t delay_ms);

// ---------------------------------------------------------------------------
// Decoding (decode/)
// ---------------------------------------------------------------------------

enum DecodePhase : int32_t {
    DECODE_IDLE = 0,
    DECODE_READY = 1,
    DECODE_ACTIVE = 2,
    DECODE_DONE = 3,
    DECODE_FAILED = 4,
};

// Guarded by mutex (the decode lock).
struct DecodeStatus {
    DecodePhase state = DECODE_IDLE;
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

struct CodecEntry {
    char id;
    const char *types;
    uint32_t min_read_bytes;
    uint32_t min_space;
    void (*open)(uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness);
    void (*close)();
    DecodePhase (*decode)();
};

void decode_init(LogLevel level, const char *include_codecs, const char *exclude_codecs);
// The codec names -c and -e know, nullptr after the last.
extern const char *const CODEC_NAMES[];
// Whether the -c (nullptr: all) and -e texts leave any codec to register.
bool codecs_left(const char *include_codecs, const char *exclude_codecs);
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
// The registry in order (nullptr in empty slots), for the hello.
constexpr int MAX_CODECS = 10;
extern CodecEntry *codecs[MAX_CODECS];
// The current codec, or nullptr (decode lock); the processing stage sizes its
// input buffer from its min_space.
extern CodecEntry *codec;

extern bool pcm_check_header;  // -W

// Codec registrations, one per codec file; each returns its entry or nullptr.
CodecEntry *register_dsd();
CodecEntry *register_ff(const char *name);
CodecEntry *register_faad();
CodecEntry *register_vorbis();
CodecEntry *register_opus();
CodecEntry *register_flac();
CodecEntry *register_pcm();
CodecEntry *register_mad();
CodecEntry *register_mpg();

// ---------------------------------------------------------------------------
// Processing stage and resampler (process/)
// ---------------------------------------------------------------------------

// Used by the decode thread under the decode lock.
struct ProcessStatus {
    uint8_t *inbuf = nullptr;
    uint8_t *outbuf = nullptr;
    uint32_t max_in_frames = 0;
    uint32_t max_out_frames = 0;
    uint32_t in_frames = 0;
    uint32_t out_frames = 0;
    uint32_t in_sample_rate = 0;
    uint32_t out_sample_rate = 0;
    uint32_t total_in = 0;
    uint32_t total_out = 0;
};
extern ProcessStatus process_status;

void process_init(const char *params);
uint32_t process_newstream(bool *direct, uint32_t rate, const uint32_t supported_rates[MAX_SUPPORTED_RATES]);
void process_samples();
void process_drain();
void process_flush();
void process_close();  // shutdown: frees the resampler and the buffers

// ---------------------------------------------------------------------------
// Control protocol (control/)
// ---------------------------------------------------------------------------

void plexo(LogLevel level, const char *server, const uint8_t mac[6], const char *name, const char *namefile,
           const char *modelname, uint32_t maxSampleRate);
void plexo_stop();       // async-signal-safe: clears the running flag and wakes
bool plexo_stopping();   // the stop was asked for and not yet logged
void wake_controller();  // any thread
