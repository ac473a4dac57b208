// State shared by the stream fetcher (stream.cpp), the stream sources
// (sources.cpp) and the index fetcher (index.cpp). The current stream's
// record is guarded by streambuf.lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "core/platform.h"
#include "stream/stream_api.h"

// Kept in a namespace so the short names cannot meet other modules' globals.
namespace stream_private {
// Takes the chunked transfer coding off a body as it arrives, in any pieces.
struct ChunkDecoder {
    enum State { SIZE, EXTENSION, DATA, DATA_END, END } state = SIZE;
    uint64_t left = 0;  // of the chunk, or its size while the size line is read
    int digits = 0;
};
// The client context, made on first use; nullptr (logged) when it cannot be.
SSL_CTX *stream_tls_context();

// The listener's calls, each a no-op when the wiring left it empty.
void tell_changed();
void tell_input_arrived(uint32_t used);
void tell_index_ready();
bool told_stopping();

// Where the current stream comes from, for a second read of the same
// resource (an index stored after the audio).
struct StreamOrigin {
    bool file = false;
    uint32_t addr = 0;          // network order
    uint16_t port_net = 0;      // network order
    bool tls = false;           // the main connection's TLS session opened
    std::string request;        // the server's request, or the file's path
    int64_t length = -1;        // the response's Content-Length; -1 unknown
    bool failure_said = false;  // its one "cannot play" warning is out
};
// Lock held: the stream's URL or path, as a user would type it.
std::string origin_where();
// Lock held: the one warning for a stream that cannot play, with the reason.
void say_cannot_play(const char *why);

// What the peer sent during a TLS handshake: a TLS record, or its first
// bytes. Only a peer that answers the hello in plain HTTP is talked to in
// the clear; anything else on a TLS port could be anyone forcing a downgrade.
struct TlsPeerWatch {
    bool tls_record = false;
    uint8_t start[5] = {};
    uint8_t start_len = 0;
    bool answered_http() const;
};

// The connection the stream thread is making (STREAM_CONNECTING,
// STREAM_TLS_HANDSHAKE).
struct PendingConnect {
    uint32_t addr = 0;         // network order
    uint16_t port_net = 0;     // network order
    bool tls = false;          // a handshake follows the connect
    TlsPeerWatch peer;         // what the peer sent during the handshake
    short want = 0;            // the events the next handshake step waits for
    uint32_t deadline_ms = 0;  // clock_ms by which this phase gives up
};

// The current stream's descriptor, session and reading state.
struct Fetch {
    socket_t fd = INVALID_SOCK;  // socket or local file; INVALID_SOCK when none
    SSL *ssl = nullptr;          // TLS session of the connection, or nullptr
    uint32_t gen = 0;            // bumped whenever a stream is installed or closed
    int endtok = 0;              // consecutive line-end bytes seen in the response head
    bool chunked = false;        // the body comes in chunks (HTTP/1.1)
    ChunkDecoder chunks;
    StreamOrigin origin;
    PendingConnect pending;
};
// The one record of the current stream (stream.cpp owns it); its fields
// are read and written with streambuf.lock held.
Fetch &fetch();
// Lock held, in a connecting phase: the events to wait for and the wait
// left (ms) before the phase gives up.
short connect_events(int *timeout_ms);
// Lock held, in a connecting phase: one step on the events that came (0
// when the wait ran out). Moves on to STREAM_SEND_REQUEST or ends the stream.
void connect_step(short revents);

// Bounds on the TLS layer's "try again" answers on a non-blocking socket.
constexpr uint32_t TLS_HANDSHAKE_LIMIT_MS = 10000;
constexpr int TLS_WRITE_RETRIES = 200;  // each after a 1 ms pause
constexpr int CONNECT_LIMIT_S = 10;

// Any thread. A non-blocking connect under way, or INVALID_SOCK (logged,
// the reason's text in *why) when it could not even start; nothing here
// waits on the peer.
socket_t stream_connect_start(uint32_t addr, uint16_t port_net, const char **why);
// Any thread. A client session on the connected socket; the certificate
// must name the request's Host, or without one the address `addr` (network
// order). *watch records what the peer sends while the session lives.
// nullptr when none can be made.
SSL *stream_tls_begin(socket_t s, const char *request, uint32_t addr, TlsPeerWatch *watch);

// Lock held. Closes the TLS session and the descriptor of the current
// stream, if any, without touching the phase or the reason.
void close_current();
// Lock held. Ends the current stream with the given phase and reason and
// wakes the control loop.
void disconnect(StreamPhase state, DisconnectReason reason);
// Lock held through `lk`, the descriptor readable: one read of the stream
// thread, of the response head (one byte), an ICY metadata block or the
// body (the lock released across the body's read).
void read_available(std::unique_lock<std::mutex> &lk);

// The response's Content-Length; -1 when absent, malformed or beyond any
// real length.
int64_t content_length(const char *head);
// The response head names the chunked transfer coding.
bool chunked_body(const char *head);

struct ChunkResult {
    size_t payload = 0;  // bytes of data now at the start of the buffer
    bool end = false;    // the last (empty) chunk came
    bool error = false;  // not a chunked body: the payload up to the fault is kept
};
// Moves the data among `n` bytes just read to the start of `buf`.
ChunkResult dechunk(ChunkDecoder &d, uint8_t *buf, size_t n);

// The worker thread of the index fetcher (index.cpp).
void index_init();
void index_close();
// The server's request with its Range line (if any) replaced by one of
// `range` ("bytes=...").
std::string index_with_range(const std::string &request, const char *range);
// Content-Range "bytes first-last/total" of a response head; false when
// absent or malformed. A total of "*" gives -1.
bool index_content_range(const char *head, uint64_t *first, uint64_t *last, int64_t *total);
}  // namespace stream_private
