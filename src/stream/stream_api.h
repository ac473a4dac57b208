// The stream fetcher's records and entry points (stream/), for the other subsystems.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/ring.h"

extern RingBuffer streambuf;  // stream thread -> codecs (stream/stream.cpp)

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
    // The current stream is a local file (set by stream_file, cleared by
    // stream_sock), whatever its phase has become since.
    bool is_file = false;
};
extern StreamStatus stream_status;

// What the stream tells the parts above it, filled in by the program's
// wiring before stream_init; a member left empty does nothing. Called from
// the stream thread, the index worker or a caller of the entry points below,
// often with streambuf.lock held: each must be quick and must not call back
// into the stream.
struct StreamListener {
    // The phase, the response head or the metadata changed: time for a
    // status pass.
    void (*changed)() = nullptr;
    // streambuf.lock held: bytes were added (`used` now in streambuf) or the
    // stream ended (UINT32_MAX).
    void (*input_arrived)(uint32_t used) = nullptr;
    // The index fetch has its result (stream_index_result).
    void (*index_ready)() = nullptr;
    // Any thread: the program is stopping, so a fetch under way gives up.
    bool (*stopping)() = nullptr;
};
// Before stream_init, or while no stream thread runs.
void stream_set_listener(const StreamListener &listener);

void stream_init(LogLevel level, uint32_t stream_buf_size);
void stream_close();
bool stream_disconnect();
// addr in network order, port in network order as it arrives in `strm`.
// TLS on port 443, or on any port when `tls` (the server marks the stream
// as HTTPS).
void stream_sock(uint32_t addr, uint16_t port_net, const char *request, uint32_t len, uint32_t threshold,
                 bool cont_wait, bool tls = false);
void stream_file(const char *path, uint32_t len, uint32_t threshold);
// Any thread but the stream thread: one warning at the default level naming
// the current stream and why it cannot play, unless one was given already.
void stream_cannot_play(const char *why);
// The server's cont: a stream that waits for it goes on, with ICY metadata
// every `meta_interval` bytes (0: none). One whose response head has not
// come yet goes on as soon as it does. False when no stream waits.
bool stream_continue(uint32_t meta_interval);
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
    INDEX_NONE = 0,       // nothing asked for
    INDEX_PENDING = 1,    // on its way
    INDEX_READY = 2,      // `data` holds the bytes from `offset`
    INDEX_NO_RANGES = 3,  // the server does not answer range requests
    INDEX_FAILED = 4,     // `why` says what went wrong
};
struct IndexResult {
    IndexPhase phase = INDEX_NONE;
    const uint8_t *data = nullptr;  // valid until the next stream_index_fetch or _release
    uint32_t len = 0;
    const char *why = "";
};
// Largest index read.
constexpr uint32_t INDEX_LIMIT = 8u << 20;
// streambuf.lock held: replaces any earlier request. The listener's
// index_ready says when the result is in.
void stream_index_fetch(uint64_t offset);
IndexResult stream_index_result();
// Drops the request and its bytes.
void stream_index_release();
// Logs at warning level why the track cannot play without the index, and
// what would make it playable.
void stream_index_explain(const IndexResult &r);
